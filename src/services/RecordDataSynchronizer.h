#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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

    template <typename BasicJsonType>
    friend void to_json(BasicJsonType& j, const RecordUploadItem& v) {
        j = BasicJsonType::object();
        j["ItemId"] = v.ItemId;
        j["recordData"] = v.recordData;
        if (v.UploadedUrls) j["UploadedUrls"] = *v.UploadedUrls;
    }
    template <typename BasicJsonType>
    friend void from_json(const BasicJsonType& j, RecordUploadItem& v) {
        platform::text::json_detail::RequireObject(j, "RecordUploadItem");
        platform::text::json_detail::ReadMember(j, "ItemId", v.ItemId);
        platform::text::json_detail::ReadMember(j, "recordData", v.recordData);
        platform::text::json_detail::ReadMember(j, "UploadedUrls", v.UploadedUrls);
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
// loop on a worker thread that uploads the oldest entry's files, registers the record and
// retries every waitMs after a failure. Thread-safe; every access to the queue, its file
// and the loop flag goes through one re-entrant lock.
class RecordDataSynchronizer {
public:
    static constexpr std::int32_t waitMs = 3000;
    // The pause after a failed attempt; waitMs except in tests.
    static inline std::chrono::milliseconds RetryWait{waitMs};

    RecordDataSynchronizer();
    ~RecordDataSynchronizer();
    RecordDataSynchronizer(const RecordDataSynchronizer&) = delete;
    RecordDataSynchronizer& operator=(const RecordDataSynchronizer&) = delete;

    std::string FileName;
    std::filesystem::path DirName;
    std::filesystem::path FullFileName() const { return DirName / FileName; }

    // Loads (or creates) the queue file and starts the loop; false when FileName is empty.
    bool init();
    void StartCheck();
    // Asks the loop to end; an attempt in progress finishes first.
    void Stop();
    // Appends an entry, saves and starts the loop. A write error reaches the caller.
    void Write(RecordUploadItem item);
    bool ReadTop(std::optional<RecordUploadItem>& item);
    void DeleteTop();
    void Flush();
    // One attempt for one entry: upload its two files (unless already uploaded), then
    // register the record. Runs on the loop's worker.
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
    void SetAsideTop(const std::string& itemId, const std::string& reason);
    void RememberUrls(const std::string& itemId, const std::vector<std::string>& urls);

    mutable std::recursive_mutex syncLock;
    std::condition_variable_any _wake;
    bool isDirty = false;
    bool isChecking = false;
    bool _loopAlive = false;
    FileData _fileData;
    std::thread _loop;
};

} // namespace parlivo::services
