// GameManager's record upload: one persistent queue per user signed in during the run.
#include <chrono>
#include <utility>

#include "app/GameManager.h"
#include "data/LocalData.h"
#include "data/RecordData.h"
#include "platform/engine/Log.h"
#include "services/HttpUtils.h"
#include "services/RecordDataSynchronizer.h"

namespace parlivo::app {
namespace {

using platform::Log;
using services::RecordDataSynchronizer;

// The same user id gives the same name in each run, so the queue file is found again after a
// restart.
std::string QueueName(const std::string& userId) {
    return "UploadHistory_" + services::HttpUtils::CalculateMD5Hash(userId);
}

} // namespace

// Switches uploading to the signed-in user: other users' queues are stopped but stay in the list,
// and this user's queue is made only if it is not there yet. Returns null when nobody is signed
// in.
std::shared_ptr<RecordDataSynchronizer> GameManager::CheckUpload() {
    auto login = LoginData();
    if (!login) return nullptr;
    std::string name = QueueName(login->UserId());
    std::lock_guard lock(_uploadMutex);
    // Undoes the flag that StopUploads sets; it is static and so shared by all the queues.
    RecordDataSynchronizer::SetQuitting(false);
    std::shared_ptr<RecordDataSynchronizer> found;
    for (auto& queue : recordDataSynchronizers) {
        if (queue->FileName != name) queue->Stop();
        else found = queue;
    }
    if (found) return found;
    auto queue = std::make_shared<RecordDataSynchronizer>();
    recordDataSynchronizers.push_back(queue);
    queue->FileName = name;
    queue->DirName = data::LocalData::DataFolder();
    // Comes after the file name and folder are set, which identify the queue's stored data.
    queue->init();
    return queue;
}

void GameManager::AddToUploadQueue(data::TranslationRecord record) {
    // A record without a name gets the current time in milliseconds since the epoch.
    if (!record.Name) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        record.Name = std::to_string(ms);
    }
    auto login = LoginData();
    std::string userId = login ? login->UserId() : std::string();
    if (userId.empty()) {
        Log::Info("userid is null, not upload");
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
    services::RecordUploadItem item;
    // Built before the record is moved into the item, because it still reads record.File.
    item.ItemId = "Parlivo/UserRecordHistory/" + name + "_" + record.File;
    item.recordData = std::move(record);
    // Adding does not create a queue; CheckUpload does, so it has to run first for this user.
    if (!queue) {
        Log::Warning("no upload queue for the signed-in user yet, record " + item.recordData->File + " not queued");
        return;
    }
    // Written outside the lock; the shared pointer keeps the queue alive even if the list is
    // cleared meanwhile.
    queue->Write(std::move(item));
}

void GameManager::QueueRecoveredRecords(const std::vector<std::shared_ptr<data::TranslationRecord>>& records) {
    // Clones wait here, so later changes to the caller's records do not reach them.
    for (auto& r : records) _recoveredRecords.push_back(r->Clone());
    HandOverRecoveredRecords();
}

void GameManager::HandOverRecoveredRecords() {
    // Without a sign-in the records stay in the list, and OnLoginSuccess tries again.
    if (_recoveredRecords.empty() || !LoginData()) return;
    // The list is emptied before the records are handed over, so a second call cannot queue them
    // twice.
    auto records = std::exchange(_recoveredRecords, {});
    for (auto& record : records) AddToUploadQueue(*record);
}

void GameManager::StopUploads() {
    std::vector<std::shared_ptr<RecordDataSynchronizer>> queues;
    {
        std::lock_guard lock(_uploadMutex);
        // Works on a copy so that the mutex is not held while Join waits.
        queues = recordDataSynchronizers;
    }
    RecordDataSynchronizer::SetQuitting(true);
    // All queues are told to stop before the first Join, so they wind down side by side rather
    // than one after another.
    for (auto& q : queues) q->Stop();
    for (auto& q : queues) q->Join();
}

} // namespace parlivo::app
