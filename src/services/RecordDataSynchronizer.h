#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/RecordData.h"
#include "platform/Asio.h"
#include "platform/text/Json.h"

namespace parlivo::services {

struct RecordUploadItem {
    std::string ItemId;
    std::optional<data::TranslationRecord> recordData;
    // The addresses of the uploaded files, kept once the upload succeeded so that a failed
    // registration is retried without uploading the files again. Written only when present.
    std::optional<std::vector<std::string>> UploadedUrls;
    // A new version of a registered record: only its message list is uploaded, and the
    // registration keeps the audio it has. Written only when set.
    bool ListOnly = false;

    // The version of the record's message list this entry sends (1 for entries without one).
    std::int64_t ListVersion() const {
        return recordData && recordData->Upload ? recordData->Upload->Version : 1;
    }
    // How many addresses a finished upload of the entry's files gives.
    std::size_t FileCount() const { return ListOnly ? 1 : 2; }

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& j, const RecordUploadItem& v) {
        j = BasicJsonType::object();
        j["ItemId"] = v.ItemId;
        j["recordData"] = v.recordData;
        if (v.UploadedUrls) j["UploadedUrls"] = *v.UploadedUrls;
        if (v.ListOnly) j["ListOnly"] = true;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& j, RecordUploadItem& v) {
        platform::text::json_detail::RequireObject(j, "RecordUploadItem");
        platform::text::json_detail::ReadMember(j, "ItemId", v.ItemId);
        platform::text::json_detail::ReadMember(j, "recordData", v.recordData);
        platform::text::json_detail::ReadMember(j, "UploadedUrls", v.UploadedUrls);
        platform::text::json_detail::ReadMember(j, "ListOnly", v.ListOnly);
    }
};

// The queue file: pending entries oldest first, and (under a key of its own, written only
// when not empty) entries set aside because their files are not in the data folder.
struct FileData {
    std::vector<RecordUploadItem> Data;
    std::vector<RecordUploadItem> SetAside;

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& j, const FileData& v) {
        j = BasicJsonType::object();
        j["Data"] = v.Data;
        if (!v.SetAside.empty()) j["SetAside"] = v.SetAside;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& j, FileData& v) {
        platform::text::json_detail::RequireObject(j, "FileData");
        platform::text::json_detail::ReadMember(j, "Data", v.Data);
        platform::text::json_detail::ReadMember(j, "SetAside", v.SetAside);
    }

    // Nothing (and a log line) when the text is not a queue file.
    static std::optional<FileData> ParseFromString(const std::string& jsonStr);
};

// The persistent upload queue of one user: a JSON file in the data folder and a check
// loop on a worker thread that uploads the oldest due entry's files and registers the
// record. An entry whose attempt failed waits RetryDelay before its next one (in memory
// only), while the entries behind it go on. Thread-safe; every access to the queue, its
// file and the loop flag goes through one re-entrant lock.
class RecordDataSynchronizer {
public:
    static constexpr std::int32_t waitMs = 3000;
    // The wait after an entry's first failed attempt; waitMs except in tests.
    static inline std::chrono::milliseconds RetryWait{waitMs};
    static constexpr std::chrono::milliseconds MaxRetryWait{5 * 60 * 1000};
    // The wait after an entry's failures-th failed attempt in a row: base, doubled with
    // every further failure, at most MaxRetryWait.
    static std::chrono::milliseconds RetryDelay(int failures, std::chrono::milliseconds base = RetryWait);

    RecordDataSynchronizer();
    ~RecordDataSynchronizer();
    RecordDataSynchronizer(const RecordDataSynchronizer&) = delete;
    RecordDataSynchronizer& operator=(const RecordDataSynchronizer&) = delete;

    std::string FileName;
    std::filesystem::path DirName;
    std::filesystem::path FullFileName() const { return DirName / FileName; }

    // Loads (or creates) the queue file and starts the loop; false when FileName is empty.
    // A queue file that exists but cannot be read is moved aside as "<name>.unreadable" and
    // the queue starts empty; if it cannot be moved, it is left alone, the queue takes no
    // entries and init gives false.
    bool init();
    void StartCheck();
    // Asks the loop to end; an attempt in progress finishes first.
    void Stop();
    // Appends an entry, saves and starts the loop; an entry already held (same ItemId) is
    // not added again. A new version of a record's message list (ListOnly) goes into the
    // entry already held for that record, pending or set aside, when there is one: that
    // entry then sends the later version (its message list is read when it is sent, and
    // a list it had uploaded already is uploaded again). A write error reaches the caller.
    void Write(RecordUploadItem item);
    bool ReadTop(std::optional<RecordUploadItem>& item);
    void DeleteTop();
    void Flush();
    // One attempt for one entry: upload its two files, or its message list alone for a
    // ListOnly entry (unless already uploaded), then register the record under its own id. Only while this queue's user is the one signed
    // in, and the record is not registered once the loop was asked to stop. Runs on the
    // loop's worker.
    asio::awaitable<bool> Upload(RecordUploadItem item);

    // Waits until the loop thread has ended.
    void Join();
    bool IsChecking() const;
    FileData Snapshot() const;

    // Whether the application still runs (the loop ends when it stops).
    static bool IsAppRunning();
    static void SetQuitting(bool quitting);

private:
    void CheckLoop();
    // Why an entry can never be uploaded (its files are not plain names in the data
    // folder, or are missing), or nothing.
    std::optional<std::string> PermanentFault(const RecordUploadItem& item) const;
    void SetAsideItem(const std::string& itemId, const std::string& reason);
    // Both act only while the entry still sends version: a Write may have given it a later
    // one during the attempt, which then goes out in a pass of its own.
    void RememberUrls(const std::string& itemId, std::int64_t version, const std::vector<std::string>& urls);
    void DeleteItem(const std::string& itemId, std::int64_t version);
    // A ListOnly entry becomes one that uploads the recording too.
    void SendInFull(const std::string& itemId);
    // Moves an existing queue file that cannot be read out of the way; false when it stays.
    bool KeepUnreadable();

    struct Backoff {
        int failures = 0;
        std::chrono::steady_clock::time_point due;
    };

    mutable std::recursive_mutex syncLock;
    std::condition_variable_any _wake;
    bool isDirty = false;
    bool isChecking = false;
    bool _loopAlive = false;
    bool _fileLeftAlone = false; // an unreadable queue file could not be moved: nothing is written
    std::uint64_t _writes = 0;   // counts Write, to wake a loop waiting for a due entry
    std::map<std::string, Backoff> _backoff; // by ItemId
    FileData _fileData;
    std::thread _loop;
};

} // namespace parlivo::services
