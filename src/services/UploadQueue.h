#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlivo::data {
class TranslationRecord;
}

namespace parlivo::services {

class RecordDataSynchronizer;

// The record upload of the account: one persistent queue per user signed in during the
// run, and the hand-over file that says which finished records reached a queue. One per
// process; it exists from first use and is never replaced.
class UploadQueue {
public:
    static UploadQueue& Instance();

    // The queue file's name of a user: "UploadHistory_" + MD5 of the user id.
    static std::string QueueName(const std::string& userId);

    // Selects the queue of the signed-in user (creating and starting it, or starting it
    // again), then queues the saved records that were never handed over.
    std::shared_ptr<RecordDataSynchronizer> CheckUpload();
    // Any thread. A record is handed over once; the outcome is kept in the data folder, and
    // what it was handed over as (its name, the queue, version 1) on the stored record.
    void AddToUploadQueue(data::TranslationRecord record);
    // Main thread, once a line of the record's message list was corrected and saved: the
    // record's upload takes the next version, kept with the record, and that version of
    // the list goes to the queue of the user the record was uploaded for, as a new version
    // of the same registration. When that user is not signed in now, it goes at their next
    // sign-in. A record never handed over has nothing to send again: its first upload
    // carries the list as it is then.
    void QueueNewVersion(const std::string& file);
    // Whether the record was handed to an upload queue (or finished signed out).
    bool WasHandedOver(const std::string& file);
    // Main thread: finished records of the store that were never handed to a queue go to
    // the signed-in user's queue, and so do new versions of that user's records that no
    // queue took yet.
    void QueueRecordsNeverHandedOver();
    // Asks every upload loop to end, without waiting (at a sign-out).
    void StopUploadLoops();
    // Stops every upload loop and waits for them (at quit).
    void StopUploads();
    // Records recovered at start (sessions a crash interrupted): queued for the first user
    // signed in during the run, as a finished session is.
    void QueueRecoveredRecords(const std::vector<std::shared_ptr<data::TranslationRecord>>& records);
    void HandOverRecoveredRecords();
    std::vector<std::shared_ptr<RecordDataSynchronizer>> recordDataSynchronizers;

    // Whether the application still runs, as the translation controller reports it; the
    // upload loops end when it stops. Any thread.
    static bool AppRunning() { return _appRunning.load(); }
    static void SetAppRunning(bool running) { _appRunning = running; }

    // Tests: stops and forgets every queue.
    void ResetForTests();

private:
    UploadQueue() = default;
    // Hands the version the record's upload names to its user's queue, unless that version
    // was handed over before or that user is not the one signed in.
    void HandOverNewVersion(data::TranslationRecord record);

    static inline std::atomic<bool> _appRunning{true};
    std::mutex _uploadMutex; // guards recordDataSynchronizers (the worker adds records)
    std::vector<std::shared_ptr<data::TranslationRecord>> _recoveredRecords; // main thread only
};

} // namespace parlivo::services
