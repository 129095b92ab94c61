/*
 * Makes sure the stored profile can be read before the app works on it. PrepareProfile drops
 * leftover temporary files, loads the records, tests the message lists, upload queues and stored
 * JSON values, then recovers interrupted sessions and queues their records for upload. Loading,
 * value checks and recovery each have their own try block, so an exception in one does not keep
 * the next from running. Damaged files reach the user through the store's damage reports, damaged
 * values through a vector handed to the check; PrepareProfile merges both at its end.
 */
#include "app/ProfileCheck.h"

#include "app/GameManager.h"
#include "data/LocalData.h"
#include "data/MessageData.h"
#include "data/RecordData.h"
#include "data/SessionJournal.h"
#include "data/UserProgress.h"
#include "platform/engine/Log.h"
#include "platform/store/DamagedFiles.h"
#include "platform/store/Files.h"
#include "platform/store/SettingsStore.h"
#include "platform/text/Json.h"
#include "services/LoginRsp.h"
#include "services/RecordDataSynchronizer.h"

namespace parlivo::app {

using platform::Log;
namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

// A message list of either form the list reads (the current object, the older bare array).
bool IsMessageList(const std::string& content) {
    if (text::TryFromJson<std::vector<data::MessageRecord>>(content)) return true;
    // The object form carries its two lists as JSON text inside JSON, so each is parsed a second
    // time; an object whose inner text is broken is refused although the outer one parses.
    auto data = text::TryFromJson<data::DataJSON>(content);
    return data && text::TryFromJson<std::vector<data::MessageRecord>>(data->records) &&
           text::TryFromJson<std::vector<data::ToDoTask>>(data->tasks);
}

// The message lists of the saved records: one that cannot be read is kept aside now, so
// no later save of that record writes over it.
void CheckMessageLists() {
    for (auto& record : data::RecordData::GetTranslationRecords()) {
        const std::string file = record->File.value_or("");
        // The name is tested before it is joined to the folder path, and a record whose file does
        // not exist is no damage.
        if (!platform::store::IsPlainName(file) || !data::LocalData::Exists(file)) continue;
        auto content = data::LocalData::LoadData(file);
        if (content.empty()) {
            platform::store::KeepAside(data::LocalData::DataFolder() / file, "the file is empty");
        } else if (!IsMessageList(content)) {
            platform::store::KeepAside(data::LocalData::DataFolder() / file, "not a message list");
        }
    }
}

// The upload queue files of every user signed in on this profile.
void CheckUploadQueues() {
    std::error_code ec;
    // If the folder cannot be opened, the error code makes this the end iterator and the loop does
    // not run.
    for (auto& entry : fs::directory_iterator(data::LocalData::DataFolder(), ec)) {
        auto name = entry.path().filename().string();
        // A dot anywhere rules a name out: "UploadHistory_7" is checked, "UploadHistory_7.bak" is
        // not.
        if (name.rfind("UploadHistory_", 0) != 0 || name.find('.') != std::string::npos) continue;
        auto content = platform::store::ReadFile(entry.path()).value_or("");
        if (content.empty()) {
            platform::store::KeepAside(entry.path(), "the file is empty");
            continue;
        }
        if (auto queue = text::TryFromJson<services::FileData>(content); !queue) {
            platform::store::KeepAside(entry.path(), queue.error().text);
        }
    }
}

// Values of the settings store that hold JSON: one that cannot be read is moved to
// "<key>.unreadable" and the value starts afresh.
void CheckStoredValues(std::vector<std::string>& lines) {
    auto* store = platform::store::SettingsStore::Current();
    if (!store) return;
    auto check = [&](const std::string& key, const std::function<bool(const std::string&, std::string&)>& readable) {
        if (!store->HasKey(key)) return;
        std::string value = store->GetString(key);
        std::string error;
        // The callback returns true to leave the value alone; otherwise the text it put in error
        // goes into the user's line.
        if (readable(value, error)) return;
        // Copied before the key is deleted, so the value stays in the store under one name or the
        // other.
        store->SetString(key + ".unreadable", value);
        store->DeleteKey(key);
        std::string line = "the stored " + key + " in " + store->File().string() + " cannot be read (" + error +
                           "); kept as " + key + ".unreadable, started afresh";
        Log::Error(line);
        lines.push_back(line);
    };
    check(GameManager::LoginDataKey, [](const std::string& value, std::string& error) {
        if (value.empty()) return true;
        auto login = text::TryFromJson<std::optional<services::LoginRsp>>(value);
        error = login.ErrorText();
        return bool(login);
    });
    check(data::GlobalUser::UserProgress::UserProgressKey, [](const std::string& value, std::string& error) {
        if (value.empty()) return true;
        auto json = text::TryFromJson<text::Json>(value);
        error = json ? std::string() : json.error().text;
        // Valid JSON is not enough here: an array parses, but is refused with the kind that was
        // found as the reason.
        if (json && !json->is_object()) error = std::string("expected an object, found ") + json->type_name();
        return json && json->is_object();
    });
}

// Temporary files of writes a crash interrupted (".<name>.tmp-<random>"): the file they
// were to replace is whole, so they are dropped. Only this program holds the profile now.
void RemoveInterruptedWrites() {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(data::LocalData::DataFolder(), ec)) {
        auto name = entry.path().filename().string();
        if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos) {
            Log::Info("== removing the temporary file of an interrupted write: " + name);
            // A failed removal only sets ec, and the loop goes on to the next entry.
            fs::remove(entry.path(), ec);
        }
    }
}

} // namespace

std::vector<std::string> PrepareProfile() {
    std::vector<std::string> lines;
    RemoveInterruptedWrites();
    try {
        // The results are dropped because the calls serve to load the stores; if one throws, the
        // two checks below are skipped as well.
        data::RecordData::GetTranslationRecords();
        data::RecordData::PhoneRecords().GetRecords();
        CheckMessageLists();
        CheckUploadQueues();
    } catch (const std::exception& e) {
        Log::Error(std::string("== records cannot be loaded: ") + e.what());
        lines.push_back(e.what());
    }
    // Kept apart from lines so it can be placed ahead of them, and so entries added before an
    // exception are still shown.
    std::vector<std::string> values;
    try {
        CheckStoredValues(values);
    } catch (const std::exception& e) {
        Log::Error(std::string("== stored values cannot be checked: ") + e.what());
    }
    // Declared outside the try block: after a failure it is still there, and the code below can
    // use it.
    data::SessionJournal::Recovery recovery;
    try {
        recovery = data::SessionJournal::RecoverInterrupted();
    } catch (const std::exception& e) {
        Log::Error(std::string("== interrupted sessions cannot be recovered: ") + e.what());
        lines.push_back(std::string("interrupted sessions cannot be recovered: ") + e.what());
    }
    GameManager::Instance().QueueRecoveredRecords(recovery.records);
    // Taken after every step above, so damage found during recovery is included.
    auto damaged = platform::store::TakeDamageReports();
    // Both inserts go to the front, so the later one leads: damage reports, stored values, load or
    // recovery errors, then recovered sessions.
    lines.insert(lines.begin(), values.begin(), values.end());
    lines.insert(lines.begin(), damaged.begin(), damaged.end());
    lines.insert(lines.end(), recovery.lines.begin(), recovery.lines.end());
    return lines;
}

} // namespace parlivo::app
