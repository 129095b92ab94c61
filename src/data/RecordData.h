#pragma once
#include <concepts>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/text/Json.h"

namespace parlivo::data {

// What every saved record carries: when it was added and last updated through its store
// (Unix seconds), and its id, which also names its message-list file.
template <typename T>
concept IRecord = requires(T r) {
    { r.StartTime } -> std::convertible_to<std::int64_t>;
    { r.EndTime } -> std::convertible_to<std::int64_t>;
    { r.File } -> std::convertible_to<std::optional<std::string>>;
};

enum class TranslationType : std::int32_t {
    NONE = 0,
    MEETING_TRANSLATION = 1,
    FACE_TRANSLATION = 2,
    SIMULTANEOUS_TRANSLATION = 3,
};

// What a record was handed to the account's upload as: the name it is registered under,
// the upload queue that took it (its user's), and the version of its message list last
// given to that queue. The first upload is version 1; each correction of a line makes the
// next one, which the queue sends as a new version of the same registration.
struct RecordUpload {
    std::optional<std::string> Name;
    std::optional<std::string> Key;
    std::int64_t Version = 1;

    PARLIVO_JSON(RecordUpload, Name, Key, Version)
};

// One saved translation session. Held by reference (std::shared_ptr) in its store: the
// store's list and its callers share the same objects.
class TranslationRecord {
public:
    std::optional<std::string> Name;      // only the upload copy gets one
    std::int32_t Type = 0;                // a TranslationType value
    std::optional<std::string> AudioFile; // null until finished, "" when nothing was recorded
    std::int64_t StartTime = 0;
    std::int64_t EndTime = 0;
    std::optional<std::string> File;      // null only in files written so
    // Absent until the record was handed to an upload queue, and in files written before.
    std::optional<RecordUpload> Upload;

    // A deep copy made through the record's JSON form.
    std::shared_ptr<TranslationRecord> Clone() const;

    static constexpr const char* FileName = "TranslationRecord";
    static constexpr bool ReferenceType = true;

    // Upload is written only when present, so that a record never uploaded keeps its text
    // byte for byte and older readers see what they always saw.
    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& nlohmann_json_j, const TranslationRecord& nlohmann_json_t) {
        nlohmann_json_j = BasicJsonType::object();
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_TO_ONE, Name, Type, AudioFile, StartTime, EndTime, File))
        if (nlohmann_json_t.Upload) nlohmann_json_j["Upload"] = *nlohmann_json_t.Upload;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& nlohmann_json_j, TranslationRecord& nlohmann_json_t) {
        ::parlivo::platform::text::json_detail::RequireObject(nlohmann_json_j, "TranslationRecord");
        NLOHMANN_JSON_EXPAND(
            NLOHMANN_JSON_PASTE(PARLIVO_JSON_FROM_ONE, Name, Type, AudioFile, StartTime, EndTime, File, Upload))
    }
};

enum class PhoneType : std::int32_t { INCOMING = 0, OUTGOING = 1, MISSED = 2 };

// A value record: copied in and out of its store.
struct PhoneRecord {
    std::int32_t Type = 0; // a PhoneType value
    std::optional<std::string> Area;
    std::optional<std::string> Number;
    std::int64_t StartTime = 0;
    std::int64_t EndTime = 0;
    std::optional<std::string> File;

    static constexpr const char* FileName = "PhoneRecord";
    static constexpr bool ReferenceType = false;

    PARLIVO_JSON(PhoneRecord, Type, Area, Number, StartTime, EndTime, File)
};

// The file of a record store could not be read as a JSON array of records. The load keeps
// such a file aside (as "<name>.unreadable") and starts the store empty.
class RecordFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Record ids: the local time "yyyyMMddHHmmss" of the moment a record is added.
std::string NewRecordId();
// The id of now, or of the first later second for which taken is false.
std::string NewRecordId(const std::function<bool(const std::string&)>& taken);
std::int64_t RecordTimeNow();

namespace generic {

// The generic store: one list of records of type T, kept in the data file named after the
// type. Loaded on first access and never reloaded: the in-memory list is the truth and the
// file is its last saved image. Main thread only.
template <IRecord T>
class RecordData {
public:
    using Item = std::conditional_t<T::ReferenceType, std::shared_ptr<T>, T>;
    using List = std::vector<Item>;
    // A reference record or null; a value record or nothing.
    using Found = std::conditional_t<T::ReferenceType, std::shared_ptr<T>, std::optional<T>>;

    RecordData() = default;

    // The store's own list (not a copy): reordering it changes what the next save writes.
    // A file that is not a JSON array of records is kept aside and the list starts empty.
    List& GetRecords();
    // Stamps StartTime, gives the record a new id, appends it and returns the id. Does not save.
    std::string AddRecord(Item record);
    // The first record whose File equals file.
    Found GetRecord(const std::string& file);
    // Replaces the first record whose File equals file by record (stamping its EndTime) and
    // saves; does nothing when there is no such record.
    void UpdateRecord(const std::string& file, Item record);
    void SaveRecords();
    // Empties the list and saves; a store never loaded counts as empty.
    void Clear();

    bool IsLoaded() const { return _list.has_value(); }
    static std::string FileName() { return T::FileName; }

    static T& Ref(Item& item) {
        if constexpr (T::ReferenceType) {
            return *item;
        } else {
            return item;
        }
    }
    static const T& Ref(const Item& item) {
        if constexpr (T::ReferenceType) {
            return *item;
        } else {
            return item;
        }
    }

    std::string ToText() const;
    static List FromText(const std::string& text);

private:
    static void RequireRecord(const Item& record);

    std::optional<List> _list;
};

extern template class RecordData<TranslationRecord>;
extern template class RecordData<PhoneRecord>;

} // namespace generic

// The two record stores of the app, created on first use.
class RecordData {
public:
    static generic::RecordData<TranslationRecord>& TranslationRecords();
    static generic::RecordData<PhoneRecord>& PhoneRecords();

    static std::string AddTranslationRecord(TranslationType type);
    // Sets the record's AudioFile, stamps EndTime and saves; returns the stored record
    // itself, or null (nothing changed) when no record has that id.
    static std::shared_ptr<TranslationRecord> UpdateTranslationRecord(const std::string& file,
                                                                      const std::string& audioFile);
    // Removes every record with that id, then saves (also when none was removed).
    static void RemoveTranslationRecord(const std::string& file);
    static std::vector<std::shared_ptr<TranslationRecord>>& GetTranslationRecords();
    static std::string AddPhoneRecord(PhoneType type, const std::string& area, const std::string& number);
    // Clears the translation store only.
    static void Clear();

    // Drops both stores (a fresh process).
    static void ResetForTests();
};

} // namespace parlivo::data
