// The profile's JSON files and stored texts as the app reads them back. The first byte of
// the input picks the reader, the rest is the file's text:
//   0 the translation records list   1 the phone records list    2 a record's message list
//   3 a user state record            4 the stored sign-in        5 a queued upload
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "data/LocalData.h"
#include "data/MessageData.h"
#include "data/RecordData.h"
#include "data/UserProgress.h"
#include "platform/store/SettingsStore.h"
#include "services/LoginRsp.h"
#include "services/RecordDataSynchronizer.h"

namespace {
using namespace parlivo;

// A state record of the shape the screens keep: a list, a number, a nested value.
class FuzzState : public data::GlobalUser::UserState<FuzzState> {
public:
    std::vector<std::string> items;
    std::int32_t count = 0;
    std::optional<services::User> user;
    PARLIVO_JSON(FuzzState, items, count, user)
};

template <typename Store>
void ReadRecords(const std::string& text) {
    try {
        auto list = Store::FromText(text);
        Store store;
        (void)store.IsLoaded();
        for (const auto& item : list) (void)Store::Ref(item).File.value_or("").size();
    } catch (const data::RecordFileError&) {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::QuietLog();
    fuzz::OpenScratchProfile();
    const std::string text = fuzz::Text(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        ReadRecords<data::generic::RecordData<data::TranslationRecord>>(text);
        break;
    case 1:
        ReadRecords<data::generic::RecordData<data::PhoneRecord>>(text);
        break;
    case 2: {
        const std::string id = "20260101000000";
        {
            std::ofstream out(data::LocalData::DataFolder() / id, std::ios::binary | std::ios::trunc);
            out.write(text.data(), std::streamsize(text.size()));
        }
        auto list = data::MessageList::Load(id);
        (void)list->GetAllText();
        (void)list->GetExportText();
        (void)list->GetExportTask();
        (void)list->ToText();
        // An unreadable list is set aside under the next free numbered name; thousands of
        // them would make each run look through all the earlier ones.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(data::LocalData::DataFolder(), ec)) {
            if (entry.path().filename().string().find(".unreadable") != std::string::npos) std::filesystem::remove(entry.path(), ec);
        }
        break;
    }
    case 3: {
        auto* store = platform::store::SettingsStore::Current();
        store->SetString("FuzzState", text);
        data::GlobalUser::UserProgress::ResetForTests();
        auto state = data::GlobalUser::UserProgress::Current().GetUserState<FuzzState>("FuzzState");
        if (state) (void)state->ToJsonText();
        break;
    }
    case 4:
        try {
            auto login = platform::text::FromJson<std::optional<services::LoginRsp>>(text);
            if (login) (void)login->UserId();
        } catch (const std::exception&) {
        }
        break;
    case 5: {
        auto file = services::FileData::ParseFromString(text);
        (void)file;
        break;
    }
    }
    return 0;
}
