/*
 * Keeps the translation records and the phone records, each as a list in memory backed by one JSON
 * array file. The static functions at the end go through a store created on first use, and that
 * store reads its file on the first call of GetRecords. Updating, removing and clearing write the
 * whole list back; adding does not, so the caller has to call SaveRecords. A record is identified
 * by File, a timestamp that is also checked against the files in the data folder.
 */
#include "data/RecordData.h"

#include <algorithm>

#include "bridge/MyUtils.h"
#include "data/LocalData.h"
#include "platform/engine/Log.h"
#include "platform/store/DamagedFiles.h"
#include "platform/text/DateTime.h"

namespace parlivo::data {

using platform::Log;
namespace text = platform::text;

std::string NewRecordId() { return text::DateTime::Now().ToString("yyyyMMddHHmmss"); }

std::string NewRecordId(const std::function<bool(const std::string&)>& taken) {
    auto now = text::WallClock::Now();
    // The seconds are added to the clock time, not to the text, so minutes and days carry: if the
    // id ending in 100059 is taken, the one ending in 100100 is tried next. The clock is read
    // once, and the loop ends only when taken returns false.
    for (int ahead = 0;; ++ahead) {
        auto id = text::DateTime(now + std::chrono::seconds(ahead), text::DateTimeKind::Local).ToString("yyyyMMddHHmmss");
        if (!taken(id)) return id;
    }
}

std::int64_t RecordTimeNow() { return bridge::MyUtils::ConvertToTimestamp(text::DateTime::Now()); }

std::shared_ptr<TranslationRecord> TranslationRecord::Clone() const {
    // Copies by way of JSON, so the clone shares nothing with this record and carries just the
    // fields that the JSON form has.
    return std::make_shared<TranslationRecord>(text::FromJson<TranslationRecord>(text::ToJson(*this)));
}

namespace generic {

template <IRecord T>
void RecordData<T>::RequireRecord(const Item& record) {
    if constexpr (T::ReferenceType) {
        if (!record) throw std::invalid_argument(std::string("null record given to the ") + T::FileName + " store");
    }
}

template <IRecord T>
std::string RecordData<T>::ToText() const {
    text::OrderedJson array = text::OrderedJson::array();
    if (_list) {
        for (auto& item : *_list) array.push_back(text::OrderedJson(Ref(item)));
    }
    return text::Dump(array);
}

template <IRecord T>
typename RecordData<T>::List RecordData<T>::FromText(const std::string& content) {
    List list;
    if (content.empty()) return list;
    try {
        auto array = text::ParseOrderedJson(content);
        if (!array.is_array()) {
            throw std::invalid_argument(std::string("expected a JSON array of records, found ") + array.type_name());
        }
        // The list is filled locally, so one bad element throws and no partial list gets out.
        for (auto& element : array) {
            auto record = element.template get<T>();
            if constexpr (T::ReferenceType) {
                list.push_back(std::make_shared<T>(std::move(record)));
            } else {
                list.push_back(std::move(record));
            }
        }
    } catch (const std::exception& e) {
        throw RecordFileError(std::string("cannot load ") + T::FileName + ": " + e.what());
    }
    return list;
}

template <IRecord T>
typename RecordData<T>::List& RecordData<T>::GetRecords() {
    // An unset _list means the file has not been read yet. If reading throws, it stays unset and
    // the next call tries the file again.
    if (!_list) {
        auto content = LocalData::LoadData(T::FileName);
        if (content.empty() && !LocalData::Exists(T::FileName)) {
            _list.emplace();
            return *_list;
        }
        try {
            // A saved list is never empty text (an empty list is "[]"), so empty text is damage too.
            if (content.empty()) throw RecordFileError(std::string("cannot load ") + T::FileName + ": the file is empty");
            _list = FromText(content);
        } catch (const RecordFileError& e) {
            // Kept aside for inspection; the store starts empty and the next save writes a new file.
            if (platform::store::KeepAside(LocalData::DataFolder() / T::FileName, e.what()).empty()) throw;
            // Reached only when KeepAside returned something other than empty. Otherwise the error
            // goes on to the caller and _list stays unset, so that no save replaces the damaged
            // file.
            _list.emplace();
        }
    }
    return *_list;
}

template <IRecord T>
std::string RecordData<T>::AddRecord(Item record) {
    RequireRecord(record);
    auto& list = GetRecords();
    // Two records never share an id, nor does a new one take the message-list file of an
    // older record (another store, a list left by a crash): it takes the next free second.
    auto id = NewRecordId([&](const std::string& candidate) {
        for (auto& item : list) {
            if (Ref(item).File == candidate) return true;
        }
        return LocalData::Exists(candidate);
    });
    auto& r = Ref(record);
    r.StartTime = RecordTimeNow();
    r.File = id;
    // r refers to the record itself, so both fields are set before the move.
    list.push_back(std::move(record));
    return id;
}

template <IRecord T>
typename RecordData<T>::Found RecordData<T>::GetRecord(const std::string& file) {
    for (auto& item : GetRecords()) {
        if (Ref(item).File == file) return item;
    }
    return Found{};
}

template <IRecord T>
void RecordData<T>::UpdateRecord(const std::string& file, Item record) {
    RequireRecord(record);
    auto& list = GetRecords();
    auto it = std::find_if(list.begin(), list.end(), [&](const Item& item) { return Ref(item).File == file; });
    if (it == list.end()) return;
    Ref(record).EndTime = RecordTimeNow();
    *it = std::move(record);
    SaveRecords();
}

template <IRecord T>
void RecordData<T>::SaveRecords() {
    // Loads first: saving an unread store would otherwise overwrite its file with "[]".
    GetRecords();
    LocalData::SaveData(T::FileName, ToText());
}

template <IRecord T>
void RecordData<T>::Clear() {
    // The old file is not read, so even one that cannot be parsed does not stop the clearing.
    // Either branch leaves _list set, and SaveRecords then finds it loaded.
    if (_list) {
        _list->clear();
    } else {
        _list.emplace();
    }
    SaveRecords();
}

// The member definitions are in this file, so a new record type needs its own line here to link.
template class RecordData<TranslationRecord>;
template class RecordData<PhoneRecord>;

} // namespace generic

namespace {
std::unique_ptr<generic::RecordData<TranslationRecord>> g_translationRecords;
std::unique_ptr<generic::RecordData<PhoneRecord>> g_phoneRecords;
} // namespace

generic::RecordData<TranslationRecord>& RecordData::TranslationRecords() {
    if (!g_translationRecords) g_translationRecords = std::make_unique<generic::RecordData<TranslationRecord>>();
    return *g_translationRecords;
}

generic::RecordData<PhoneRecord>& RecordData::PhoneRecords() {
    if (!g_phoneRecords) g_phoneRecords = std::make_unique<generic::RecordData<PhoneRecord>>();
    return *g_phoneRecords;
}

std::string RecordData::AddTranslationRecord(TranslationType type) {
    auto record = std::make_shared<TranslationRecord>();
    record->Type = static_cast<std::int32_t>(type);
    return TranslationRecords().AddRecord(std::move(record));
}

std::shared_ptr<TranslationRecord> RecordData::UpdateTranslationRecord(const std::string& file,
                                                                       const std::string& audioFile) {
    auto& store = TranslationRecords();
    auto record = store.GetRecord(file);
    if (!record) return nullptr;
    // GetRecord returned the pointer held in the list, so this already changes the stored record;
    // UpdateRecord adds EndTime and saves.
    record->AudioFile = audioFile;
    store.UpdateRecord(file, record);
    return record;
}

void RecordData::RemoveTranslationRecord(const std::string& file) {
    auto& store = TranslationRecords();
    auto& list = store.GetRecords();
    std::erase_if(list, [&](const std::shared_ptr<TranslationRecord>& r) { return r->File == file; });
    store.SaveRecords();
}

std::vector<std::shared_ptr<TranslationRecord>>& RecordData::GetTranslationRecords() {
    return TranslationRecords().GetRecords();
}

std::string RecordData::AddPhoneRecord(PhoneType type, const std::string& area, const std::string& number) {
    PhoneRecord record;
    record.Type = static_cast<std::int32_t>(type);
    record.Area = area;
    record.Number = number;
    return PhoneRecords().AddRecord(record);
}

// Phone records are left alone.
void RecordData::Clear() { TranslationRecords().Clear(); }

void RecordData::ResetForTests() {
    // References obtained from the stores end here; the files stay and are read again on the next
    // use.
    g_translationRecords.reset();
    g_phoneRecords.reset();
}

} // namespace parlivo::data
