// The account's record upload: one persistent queue per user signed in during the run.
#include "services/UploadQueue.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "data/LocalData.h"
#include "data/RecordData.h"
#include "platform/engine/Log.h"
#include "platform/store/Files.h"
#include "services/Account.h"
#include "services/HttpUtils.h"
#include "services/MainThread.h"
#include "services/RecordDataSynchronizer.h"

namespace parlivo::services {
namespace {

using platform::Log;

// The saved records that have been handed to an upload queue, or were finished signed out
// and so are never uploaded. A finished record missing here was saved but never handed
// over (the app ended first, or the queue could not take it) and is queued at a later
// sign-in. Records that started before the file was made predate this bookkeeping and are
// left alone.
//
// Versions holds, for a record whose message list was corrected after its first upload,
// the latest version of that list handed to a queue (a record missing there was handed
// over as version 1). A record whose own upload version is higher has a new version that
// no queue took yet; it goes to the queue of the user it was uploaded for at that user's
// next sign-in.
struct HandedVersion {
    std::string File;
    std::int64_t Version = 1;
    PARLIVO_JSON(HandedVersion, File, Version)
};

struct HandOvers {
    std::int64_t Since = 0;
    std::vector<std::string> Files;
    std::vector<HandedVersion> Versions;

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& j, const HandOvers& v) {
        j = BasicJsonType::object();
        j["Since"] = v.Since;
        j["Files"] = v.Files;
        if (!v.Versions.empty()) j["Versions"] = v.Versions;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& j, HandOvers& v) {
        platform::text::json_detail::RequireObject(j, "HandOvers");
        platform::text::json_detail::ReadMember(j, "Since", v.Since);
        platform::text::json_detail::ReadMember(j, "Files", v.Files);
        platform::text::json_detail::ReadMember(j, "Versions", v.Versions);
    }
};

constexpr const char* HandOversName = "UploadHandOvers";
std::mutex g_handOverMutex; // the hand-over file; taken by the main thread and the hand-over worker

std::filesystem::path HandOversFile() { return data::LocalData::DataFolder() / HandOversName; }

// The file's content; a new one (not yet written) when there is none. One that cannot be
// read is kept aside and a new one started.
HandOvers LoadHandOvers() {
    auto path = HandOversFile();
    std::error_code ec;
    bool exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    if (!exists) return HandOvers{data::RecordTimeNow(), {}, {}};
    auto text = platform::store::ReadFile(path);
    try {
        if (text) return platform::text::FromJson<HandOvers>(*text);
    } catch (const std::exception&) {
    }
    auto kept = path;
    kept += ".unreadable";
    std::filesystem::rename(path, kept, ec);
    Log::Error(std::string(HandOversName) + " cannot be read, " +
               (ec ? "left as it is: " + ec.message() : "kept as " + kept.filename().string()));
    return HandOvers{data::RecordTimeNow(), {}, {}};
}

bool Contains(const HandOvers& h, const std::string& file) {
    return std::find(h.Files.begin(), h.Files.end(), file) != h.Files.end();
}

std::int64_t HandedVersionOf(const HandOvers& h, const std::string& file) {
    for (auto& v : h.Versions) {
        if (v.File == file) return v.Version;
    }
    return 1;
}

void SetHandedVersion(HandOvers& h, const std::string& file, std::int64_t version) {
    for (auto& v : h.Versions) {
        if (v.File != file) continue;
        v.Version = std::max(v.Version, version);
        return;
    }
    h.Versions.push_back({file, version});
}

// The upload entry of a record: one per record and user queue.
std::string ItemIdOf(const std::string& queueName, const std::string& file) {
    return "Parlivo/UserRecordHistory/" + queueName + "_" + file;
}

// Main thread: keeps on the stored record what it was handed over as. A later version the
// record has meanwhile is kept.
void RememberUpload(const std::string& file, data::RecordUpload upload) {
    auto record = data::RecordData::TranslationRecords().GetRecord(file);
    if (!record) return;
    if (record->Upload) upload.Version = std::max(upload.Version, record->Upload->Version);
    if (record->Upload && record->Upload->Name == upload.Name && record->Upload->Key == upload.Key &&
        record->Upload->Version == upload.Version) {
        return;
    }
    auto before = record->Upload;
    record->Upload = std::move(upload);
    try {
        data::RecordData::TranslationRecords().SaveRecords();
    } catch (const std::exception& e) {
        record->Upload = std::move(before);
        Log::Error("record " + file + ": its upload is not kept with it: " + e.what());
    }
}

void SaveHandOvers(const HandOvers& h) {
    try {
        platform::store::WriteFileAtomic(HandOversFile(), platform::text::ToJson(h));
    } catch (const std::exception& e) {
        Log::Error(std::string("upload hand-overs not saved: ") + e.what());
    }
}

} // namespace

UploadQueue& UploadQueue::Instance() {
    static UploadQueue* inst = new UploadQueue; // lives for the whole process
    return *inst;
}

std::string UploadQueue::QueueName(const std::string& userId) {
    return "UploadHistory_" + HttpUtils::CalculateMD5Hash(userId);
}

std::shared_ptr<RecordDataSynchronizer> UploadQueue::CheckUpload() {
    auto login = Account::Instance().LoginData();
    if (!login) return nullptr;
    std::string name = QueueName(login->UserId());
    std::shared_ptr<RecordDataSynchronizer> found;
    {
        std::lock_guard lock(_uploadMutex);
        RecordDataSynchronizer::SetQuitting(false);
        for (auto& queue : recordDataSynchronizers) {
            if (queue->FileName != name) queue->Stop();
            else found = queue;
        }
        if (found) {
            // Stopped when this user signed out or another signed in: its entries go on now.
            found->StartCheck();
        } else {
            found = std::make_shared<RecordDataSynchronizer>();
            recordDataSynchronizers.push_back(found);
            found->FileName = name;
            found->DirName = data::LocalData::DataFolder();
            found->init();
        }
    }
    QueueRecordsNeverHandedOver();
    return found;
}

void UploadQueue::QueueRecordsNeverHandedOver() {
    std::vector<data::TranslationRecord> missed;
    std::vector<data::TranslationRecord> newVersions;
    auto login = Account::Instance().LoginData();
    const std::string queueName = login ? QueueName(login->UserId()) : std::string();
    {
        std::lock_guard lock(g_handOverMutex);
        std::vector<std::shared_ptr<data::TranslationRecord>> records;
        try {
            records = data::RecordData::GetTranslationRecords();
        } catch (const std::exception& e) {
            Log::Warning(std::string("saved records not checked for missed uploads: ") + e.what());
            return;
        }
        auto handOvers = LoadHandOvers();
        std::set<std::string> known(handOvers.Files.begin(), handOvers.Files.end());
        HandOvers kept{handOvers.Since, {}, {}};
        for (auto& record : records) {
            const std::string file = record->File.value_or("");
            if (file.empty()) continue;
            if (known.count(file)) {
                kept.Files.push_back(file); // entries of deleted records are dropped
                const std::int64_t handed = HandedVersionOf(handOvers, file);
                if (handed > 1) kept.Versions.push_back({file, handed});
                if (record->Upload && record->Upload->Key == queueName && record->Upload->Version > handed) {
                    newVersions.push_back(*record);
                }
            } else if (record->AudioFile && record->StartTime >= handOvers.Since) {
                missed.push_back(*record); // finished (a running session has no audio file yet)
            }
        }
        SaveHandOvers(kept);
    }
    if (!missed.empty()) {
        Log::Info("upload queue: " + std::to_string(missed.size()) +
                  " saved record(s) had not been handed over; queued for the signed-in user");
    }
    for (auto& record : missed) AddToUploadQueue(std::move(record));
    if (!newVersions.empty()) {
        Log::Info("upload queue: " + std::to_string(newVersions.size()) +
                  " corrected record(s) had not been sent again; queued for the signed-in user");
    }
    for (auto& record : newVersions) HandOverNewVersion(std::move(record));
}

void UploadQueue::QueueNewVersion(const std::string& file) {
    auto record = data::RecordData::TranslationRecords().GetRecord(file);
    if (!record) return;
    if (!record->Upload) {
        // Never handed over yet: its first upload reads the list as it is then. Finished
        // signed out, or handed over before records kept their upload: never sent again.
        if (WasHandedOver(file)) Log::Info("record " + file + " has no upload to send a new version of");
        return;
    }
    auto before = record->Upload;
    ++record->Upload->Version;
    try {
        // Kept first: a new version that no queue takes now is found at the next sign-in.
        data::RecordData::TranslationRecords().SaveRecords();
    } catch (const std::exception& e) {
        record->Upload = std::move(before);
        Log::Error("record " + file + ": its new version is not sent: " + e.what());
        return;
    }
    HandOverNewVersion(*record);
}

void UploadQueue::HandOverNewVersion(data::TranslationRecord record) {
    if (!record.Upload || !record.Upload->Key) return;
    const std::string file = record.File.value_or("");
    const std::string key = *record.Upload->Key;
    const std::int64_t version = record.Upload->Version;
    std::lock_guard handOverLock(g_handOverMutex);
    auto handOvers = LoadHandOvers();
    if (HandedVersionOf(handOvers, file) >= version) return;
    auto login = Account::Instance().LoginData();
    if (!login || QueueName(login->UserId()) != key) {
        Log::Info("version " + std::to_string(version) + " of record " + file +
                  " is sent at the next sign-in of the user it was uploaded for");
        return;
    }
    std::shared_ptr<RecordDataSynchronizer> queue;
    {
        std::lock_guard lock(_uploadMutex);
        for (auto& q : recordDataSynchronizers) {
            if (q->FileName == key) queue = q;
        }
    }
    if (!queue) {
        Log::Warning("no upload queue for the signed-in user yet, version " + std::to_string(version) + " of record " +
                     file + " not queued");
        return;
    }
    RecordUploadItem item;
    item.ItemId = ItemIdOf(key, file) + "_list";
    record.Name = record.Upload->Name;
    item.recordData = std::move(record);
    item.ListOnly = true;
    try {
        queue->Write(std::move(item));
    } catch (const std::exception& e) {
        Log::Error("version " + std::to_string(version) + " of record " + file + " not queued for upload: " + e.what());
        return;
    }
    SetHandedVersion(handOvers, file, version);
    SaveHandOvers(handOvers);
}

void UploadQueue::AddToUploadQueue(data::TranslationRecord record) {
    if (!record.Name && record.Upload) record.Name = record.Upload->Name;
    if (!record.Name) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        record.Name = std::to_string(ms);
    }
    std::lock_guard handOverLock(g_handOverMutex);
    auto handOvers = LoadHandOvers();
    const std::string recordFile = record.File.value_or("");
    if (Contains(handOvers, recordFile)) {
        Log::Info("record " + recordFile + " was handed to the upload queue before");
        return;
    }
    auto& account = Account::Instance();
    auto login = account.LoginData();
    std::string userId = login ? login->UserId() : std::string();
    if (userId.empty() && account.GetCachedLoginData()) {
        // A stored sign-in the backend has not confirmed yet (it may be away): the record is
        // left out of the hand-overs, so that sign-in's queue takes it once it is confirmed.
        Log::Info("record " + recordFile + " is queued once the stored sign-in is confirmed");
        return;
    }
    if (userId.empty()) {
        Log::Info("userid is null, not upload");
        handOvers.Files.push_back(recordFile);
        SaveHandOvers(handOvers);
        return;
    }
    std::string name = QueueName(userId);
    std::shared_ptr<RecordDataSynchronizer> queue;
    {
        std::lock_guard lock(_uploadMutex);
        for (auto& q : recordDataSynchronizers) {
            if (q->FileName == name) queue = q;
        }
    }
    RecordUploadItem item;
    item.ItemId = ItemIdOf(name, record.File.value_or(""));
    // What the record is uploaded as: its name and this user's queue, from version 1 (or
    // the version its list has reached, when a record handed over before comes again).
    data::RecordUpload upload{record.Name, name, record.Upload ? record.Upload->Version : 1};
    record.Upload = upload;
    item.recordData = std::move(record);
    std::string file = item.recordData->File.value_or("");
    if (!queue) {
        // Found again at this user's next sign-in.
        Log::Warning("no upload queue for the signed-in user yet, record " + file + " not queued");
        return;
    }
    try {
        queue->Write(std::move(item));
    } catch (const std::exception& e) {
        Log::Error("record " + file + " not queued for upload: " + e.what());
        return;
    }
    // Asked for before the hand-over is saved, so that whoever sees the record handed over
    // (a quit that waits for it) lets the main thread run this first.
    RunOnMainThread([file, upload] { RememberUpload(file, upload); });
    handOvers.Files.push_back(file);
    if (upload.Version > 1) SetHandedVersion(handOvers, file, upload.Version);
    SaveHandOvers(handOvers);
}

bool UploadQueue::WasHandedOver(const std::string& file) {
    std::lock_guard lock(g_handOverMutex);
    std::error_code ec;
    if (!std::filesystem::exists(HandOversFile(), ec)) return false;
    return Contains(LoadHandOvers(), file);
}

void UploadQueue::StopUploadLoops() {
    std::lock_guard lock(_uploadMutex);
    for (auto& q : recordDataSynchronizers) q->Stop();
}

void UploadQueue::QueueRecoveredRecords(const std::vector<std::shared_ptr<data::TranslationRecord>>& records) {
    for (auto& r : records) _recoveredRecords.push_back(r->Clone());
    HandOverRecoveredRecords();
}

void UploadQueue::HandOverRecoveredRecords() {
    if (_recoveredRecords.empty() || !Account::Instance().LoginData()) return;
    auto records = std::exchange(_recoveredRecords, {});
    for (auto& record : records) AddToUploadQueue(*record);
}

void UploadQueue::StopUploads() {
    std::vector<std::shared_ptr<RecordDataSynchronizer>> queues;
    {
        std::lock_guard lock(_uploadMutex);
        queues = recordDataSynchronizers;
    }
    RecordDataSynchronizer::SetQuitting(true);
    for (auto& q : queues) q->Stop();
    for (auto& q : queues) q->Join();
}

void UploadQueue::ResetForTests() {
    StopUploads();
    std::lock_guard lock(_uploadMutex);
    recordDataSynchronizers.clear();
}

} // namespace parlivo::services
