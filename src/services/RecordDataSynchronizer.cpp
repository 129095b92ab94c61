#include "services/RecordDataSynchronizer.h"

#include <algorithm>
#include <atomic>

#include "platform/engine/Log.h"
#include "platform/store/Files.h"
#include "platform/text/Format.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/UploadQueue.h"

namespace parlivo::services {
namespace {

using platform::Log;
using platform::text::Format;

// Shared by all queues and read by their loop threads without syncLock, hence atomic.
std::atomic<bool> g_quitting{false};

// Includes the dot: "talk.json" gives ".json", and a name without an extension gives "".
std::string Extension(const std::string& name) { return std::filesystem::path(name).extension().string(); }

} // namespace

// Turns a parse failure into nothing, so that init can tell an unreadable file from an empty queue
// and keep the former.
std::optional<FileData> FileData::ParseFromString(const std::string& jsonStr) {
    try {
        return platform::text::FromJson<FileData>(jsonStr);
    } catch (const std::exception& e) {
        Log::Warning(std::string("ParseFromString Exception: ") + e.what());
        return std::nullopt;
    }
}

bool RecordDataSynchronizer::IsAppRunning() {
    return !g_quitting && UploadQueue::AppRunning();
}

// Does not wake a waiting loop, which sees the flag at its next wake-up; Stop is what wakes it at
// once.
void RecordDataSynchronizer::SetQuitting(bool quitting) { g_quitting = quitting; }

RecordDataSynchronizer::RecordDataSynchronizer() = default;

RecordDataSynchronizer::~RecordDataSynchronizer() {
    // Has to come before Join, which would otherwise wait until the queue is empty. A request
    // already running is not cut off, so destruction lasts until it ends.
    Stop();
    Join();
}

// The first failure waits for base and each further one doubles it: a base of 2 s after three
// failures gives 8 s, if the cap is not lower. Doubling stops at the cap, so a large failure count
// cannot overflow the duration.
std::chrono::milliseconds RecordDataSynchronizer::RetryDelay(int failures, std::chrono::milliseconds base) {
    auto delay = base;
    for (int i = 1; i < failures && delay < MaxRetryWait; ++i) delay *= 2;
    return std::min(delay, MaxRetryWait);
}

bool RecordDataSynchronizer::KeepUnreadable() {
    auto kept = FullFileName();
    kept += ".unreadable";
    std::error_code ec;
    // Looks for a free name, ".unreadable", then ".unreadable-2", ".unreadable-3" and so on,
    // because a rename could replace a file kept earlier. symlink_status does not follow links, so
    // a dangling link also counts as taken.
    for (int n = 2; std::filesystem::symlink_status(kept, ec).type() != std::filesystem::file_type::not_found; ++n) {
        kept = FullFileName();
        kept += ".unreadable-" + std::to_string(n);
    }
    std::filesystem::rename(FullFileName(), kept, ec);
    if (ec) {
        Log::Error("upload queue " + FileName + " cannot be read and cannot be moved aside (" + ec.message() +
                   "); it is left as it is and the queue takes no entries");
        return false;
    }
    Log::Error("upload queue " + FileName + " cannot be read, kept as " + kept.filename().string() +
               "; the queue starts empty");
    return true;
}

// Loads the queue and starts the loop. False means that there is no file name, or that an
// unreadable file could not be moved aside; the loop is not started then.
bool RecordDataSynchronizer::init() {
    {
        std::lock_guard lock(syncLock);
        if (FileName.empty()) {
            Log::Warning("FileName is empty");
            return false;
        }
        std::error_code ec;
        bool exists = std::filesystem::symlink_status(FullFileName(), ec).type() != std::filesystem::file_type::not_found;
        std::optional<FileData> loaded;
        // An existing file that cannot be read or parsed leaves loaded empty, the same as a
        // missing file; exists tells the two apart below.
        if (exists) {
            auto text = platform::store::ReadFile(FullFileName());
            if (text) loaded = FileData::ParseFromString(*text);
        }
        _fileData = loaded ? std::move(*loaded) : FileData{};
        isDirty = false;
        if (exists && !loaded && !KeepUnreadable()) {
            // From here on Flush refuses to write, so the unreadable file is not overwritten by
            // the empty queue in memory.
            _fileLeftAlone = true;
            return false;
        }
        _fileLeftAlone = false;
        // Creates the file for a new queue or in place of one moved aside. A queue that loaded
        // well is not rewritten.
        if (!loaded) Flush();
    }
    StartCheck();
    return true;
}

// Calling it again while the loop runs changes nothing. With an empty queue the new thread ends in
// its first pass, and the next Write starts another.
void RecordDataSynchronizer::StartCheck() {
    std::lock_guard lock(syncLock);
    if (isChecking) return;
    isChecking = true;
    if (_loopAlive) {
        // The loop is finishing a pass: it sees the flag again and goes on.
        _wake.notify_all();
        return;
    }
    // The earlier thread cleared _loopAlive under syncLock as its last step and does not take the
    // lock again, so joining it while holding the lock cannot deadlock. Assigning to a thread that
    // is still joinable would end the program.
    if (_loop.joinable()) _loop.join();
    _loopAlive = true;
    _loop = std::thread([this] { CheckLoop(); });
}

// Only asks the loop to end and returns at once; Join waits for it. The queue and its file stay as
// they are, so a later StartCheck carries on from there.
void RecordDataSynchronizer::Stop() {
    std::lock_guard lock(syncLock);
    isChecking = false;
    _wake.notify_all();
}

void RecordDataSynchronizer::Join() {
    std::thread loop;
    {
        std::lock_guard lock(syncLock);
        // Taken out under the lock but joined outside it: the loop needs syncLock to finish, and
        // waiting with the lock held would block both threads.
        loop = std::move(_loop);
    }
    // A thread cannot join itself, so a call from the loop's own thread detaches it instead.
    if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
    else if (loop.joinable()) loop.detach();
}

bool RecordDataSynchronizer::IsChecking() const {
    std::lock_guard lock(syncLock);
    // Stays true after Stop until the loop has really ended, so a caller can wait on it.
    return isChecking || _loopAlive;
}

FileData RecordDataSynchronizer::Snapshot() const {
    std::lock_guard lock(syncLock);
    return _fileData;
}

void RecordDataSynchronizer::Write(RecordUploadItem item) {
    {
        std::lock_guard lock(syncLock);
        auto sameRecord = [&](const RecordUploadItem& e) {
            if (e.ItemId == item.ItemId) return true;
            return item.ListOnly && item.recordData && e.recordData && item.recordData->File &&
                   e.recordData->File == item.recordData->File;
        };
        RecordUploadItem* held = nullptr;
        for (auto* list : {&_fileData.Data, &_fileData.SetAside}) {
            auto it = std::find_if(list->begin(), list->end(), sameRecord);
            if (it != list->end()) {
                held = &*it;
                break;
            }
        }
        if (held && item.ListVersion() > held->ListVersion() && held->recordData && item.recordData) {
            auto before = *held;
            held->recordData->Upload = item.recordData->Upload;
            held->UploadedUrls.reset();
            try {
                Flush();
            } catch (...) {
                *held = std::move(before);
                throw;
            }
            Log::Info("upload queue: " + held->ItemId + " now sends version " + std::to_string(held->ListVersion()));
            ++_writes;
            _wake.notify_all();
        } else if (held) {
            Log::Info("upload queue already holds " + item.ItemId);
        } else {
            _fileData.Data.push_back(std::move(item));
            try {
                Flush();
            } catch (...) {
                _fileData.Data.pop_back();
                throw;
            }
            ++_writes;
            _wake.notify_all();
        }
    }
    StartCheck();
}

// Hands out a copy, so the caller can use it without the lock. An empty queue shows in item being
// reset, not in the result, which is true either way.
bool RecordDataSynchronizer::ReadTop(std::optional<RecordUploadItem>& item) {
    std::lock_guard lock(syncLock);
    if (_fileData.Data.empty()) item.reset();
    else item = _fileData.Data.front();
    return true;
}

void RecordDataSynchronizer::DeleteTop() {
    std::lock_guard lock(syncLock);
    if (_fileData.Data.empty()) return;
    auto removed = _fileData.Data.front();
    _fileData.Data.erase(_fileData.Data.begin());
    try {
        Flush();
    } catch (...) {
        // Put back at the front, so a failed write changes neither the content nor the order of
        // the queue.
        _fileData.Data.insert(_fileData.Data.begin(), std::move(removed));
        throw;
    }
}

void RecordDataSynchronizer::DeleteItem(const std::string& itemId, std::int64_t version) {
    std::lock_guard lock(syncLock);
    auto it = std::find_if(_fileData.Data.begin(), _fileData.Data.end(),
                           [&](const RecordUploadItem& e) { return e.ItemId == itemId; });
    if (it == _fileData.Data.end()) return;
    if (it->ListVersion() != version) {
        Log::Info("upload queue: " + itemId + " sent version " + std::to_string(version) + "; version " +
                  std::to_string(it->ListVersion()) + " follows");
        return;
    }
    auto index = it - _fileData.Data.begin();
    auto removed = std::move(*it);
    _fileData.Data.erase(it);
    try {
        Flush();
    } catch (...) {
        _fileData.Data.insert(_fileData.Data.begin() + index, std::move(removed));
        throw;
    }
}

void RecordDataSynchronizer::Flush() {
    std::lock_guard lock(syncLock);
    // Throwing makes Write undo its change and report it, instead of accepting an entry that would
    // be lost at the next start.
    if (_fileLeftAlone) throw std::runtime_error("the queue file " + FileName + " cannot be read and is left as it is");
    platform::store::WriteFileAtomic(FullFileName(), platform::text::ToJson(_fileData));
}

std::optional<std::string> RecordDataSynchronizer::PermanentFault(const RecordUploadItem& item) const {
    if (!item.recordData) return "the entry has no record";
    if (item.UploadedUrls && item.UploadedUrls->size() == item.FileCount()) return std::nullopt;
    const auto& record = *item.recordData;
    std::vector<std::pair<const char*, std::string>> files{{"content file", record.File.value_or("")}};
    if (!item.ListOnly) files.emplace_back("audio file", record.AudioFile.value_or(""));
    for (const auto& [what, name] : files) {
        if (!platform::store::IsPlainName(name)) {
            return std::string("its ") + what + " \"" + name + "\" is not a plain name in the data folder";
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(DirName / name, ec)) {
            return std::string("its ") + what + " " + name + " is missing from the data folder";
        }
    }
    return std::nullopt;
}

// Moves the entry to a list that the loop does not read. It stays in the file, and Write still
// refuses the same id.
void RecordDataSynchronizer::SetAsideItem(const std::string& itemId, const std::string& reason) {
    std::lock_guard lock(syncLock);
    auto it = std::find_if(_fileData.Data.begin(), _fileData.Data.end(),
                           [&](const RecordUploadItem& e) { return e.ItemId == itemId; });
    if (it == _fileData.Data.end()) return;
    _fileData.SetAside.push_back(*it);
    _fileData.Data.erase(it);
    Flush();
    Log::Warning("upload of " + itemId + " set aside: " + reason);
}

void RecordDataSynchronizer::RememberUrls(const std::string& itemId, std::int64_t version,
                                          const std::vector<std::string>& urls) {
    std::lock_guard lock(syncLock);
    for (auto& e : _fileData.Data) {
        if (e.ItemId != itemId || e.ListVersion() != version) continue;
        e.UploadedUrls = urls;
        Flush();
        return;
    }
}

void RecordDataSynchronizer::SendInFull(const std::string& itemId) {
    std::lock_guard lock(syncLock);
    for (auto& e : _fileData.Data) {
        if (e.ItemId != itemId || !e.ListOnly) continue;
        auto before = e;
        e.ListOnly = false;
        e.UploadedUrls.reset();
        try {
            Flush();
        } catch (...) {
            e = std::move(before);
            throw;
        }
        Log::Info("upload queue: the backend has no registration for " + itemId + "; its recording goes with it");
        return;
    }
}

namespace {

// An attempt that cannot go on: one line with the reason, and the attempt fails.
bool Failed(const std::string& why) {
    Log::Warning("Upload Exception: " + why);
    return false;
}

} // namespace

asio::awaitable<bool> RecordDataSynchronizer::Upload(RecordUploadItem item) {
    if (!item.recordData) co_return Failed("the entry has no record");
    // Signed for this queue's user only: after a sign-out or another sign-in its entries
    // wait for that user's next sign-in.
    auto signer = HttpUtils::loginData();
    if (!signer || UploadQueue::QueueName(signer->UserId()) != FileName) {
        Log::Info("upload of " + item.ItemId + " waits for its user's sign-in");
        co_return false;
    }
    auto stopped = [this] {
        std::lock_guard lock(syncLock);
        return !isChecking;
    };
    data::TranslationRecord copy;
    try {
        copy = platform::text::FromJson<data::TranslationRecord>(platform::text::ToJson(*item.recordData));
    } catch (const std::exception& e) {
        co_return Failed(e.what());
    }
    std::string recordId = copy.File.value_or("");
    const std::int64_t version = item.ListVersion();
    std::vector<std::string> urls;
    if (item.UploadedUrls && item.UploadedUrls->size() == item.FileCount()) {
        urls = *item.UploadedUrls;
    } else {
        std::string contentName = copy.File.value_or("");
        std::string audioName = copy.AudioFile.value_or("");
        std::vector<const std::string*> names{&contentName};
        if (!item.ListOnly) names.push_back(&audioName);
        for (const auto* name : names) {
            if (!platform::store::IsPlainName(*name)) {
                co_return Failed("\"" + *name + "\" is not a plain name in the data folder");
            }
        }
        std::vector<UploadItem> items;
        // The message list is read as it is now: a correction made since the entry was
        // queued goes out with it.
        auto content = platform::store::ReadFile(DirName / contentName);
        if (!content) co_return Failed("cannot read " + contentName);
        items.push_back({item.ItemId + "_file" + Extension(contentName), std::move(*content)});
        if (!item.ListOnly) {
            auto audio = platform::store::ReadFile(DirName / audioName);
            if (!audio) co_return Failed("cannot read " + audioName);
            items.push_back({item.ItemId + "_audio" + Extension(audioName), std::move(*audio)});
        }
        std::size_t sent = items.size();
        auto answer = co_await HttpRequest::UploadFileAsync(std::move(items), signer);
        if (!answer.data || answer.data->size() != sent) {
            Log::Warning(Format("UploadFileAsync Failed: {0}, {1}",
                                answer.data ? std::to_string(answer.data->size()) : "", sent));
            co_return false;
        }
        urls = *answer.data;
        try {
            RememberUrls(item.ItemId, version, urls);
        } catch (const std::exception& e) {
            co_return Failed(e.what());
        }
    }
    if (stopped()) {
        Log::Info("upload of " + item.ItemId + " stopped before its registration");
        co_return false;
    }
    copy.File = urls[0];
    // A new version of the list alone names no audio: the registration keeps its own.
    copy.AudioFile = item.ListOnly ? std::nullopt : std::optional<std::string>(urls[1]);
    auto registered = co_await HttpRequest::AddRecord(copy, recordId, signer);
    if (!registered.data) {
        // The files stay uploaded; the next attempt only registers the record.
        Log::Warning("AddRecord Failed");
        if (item.ListOnly && registered.failure.status == 404) {
            // The backend holds no registration to take the new version (its first upload
            // never reached it): the next attempt sends the recording too.
            try {
                SendInFull(item.ItemId);
            } catch (const std::exception& e) {
                Log::Warning(std::string("upload queue: ") + e.what());
            }
        }
        co_return false;
    }
    co_return true;
}

void RecordDataSynchronizer::CheckLoop() {
    asio::io_context io;
    for (;;) {
        std::optional<RecordUploadItem> head;
        {
            std::unique_lock lock(syncLock);
            if (!isChecking || !IsAppRunning() || _fileData.Data.empty()) {
                isChecking = false;
                _loopAlive = false;
                return;
            }
            // The oldest entry that is due; entries waiting after a failure do not hold back
            // the ones behind them.
            auto now = std::chrono::steady_clock::now();
            auto wake = now + MaxRetryWait;
            for (auto& e : _fileData.Data) {
                auto it = _backoff.find(e.ItemId);
                if (it == _backoff.end() || it->second.due <= now) {
                    head = e;
                    break;
                }
                wake = std::min(wake, it->second.due);
            }
            if (!head) {
                auto writes = _writes;
                _wake.wait_until(lock, wake, [&] { return !isChecking || !IsAppRunning() || _writes != writes; });
                continue;
            }
        }
        try {
            if (auto fault = PermanentFault(*head)) {
                SetAsideItem(head->ItemId, *fault);
                continue;
            }
            bool ok = false;
            bool done = false;
            asio::co_spawn(io, Upload(*head), [&](std::exception_ptr e, bool result) {
                ok = !e && result;
                done = true;
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& error) {
                    Failed(error.what());
                } catch (...) {
                    Failed("an unknown error");
                }
            });
            io.restart();
            io.run();
            if (!done) ok = false;
            std::unique_lock lock(syncLock);
            if (ok) {
                _backoff.erase(head->ItemId);
                try {
                    DeleteItem(head->ItemId, head->ListVersion());
                } catch (const std::exception& e) {
                    // The entry stays and is sent again in the next pass.
                    Log::Warning(std::string("upload queue: cannot remove the sent entry: ") + e.what());
                }
                continue;
            }
            // An attempt cut short by a stop is no failure of the entry.
            if (!isChecking) continue;
            auto& backoff = _backoff[head->ItemId];
            ++backoff.failures;
            backoff.due = std::chrono::steady_clock::now() + RetryDelay(backoff.failures);
        } catch (const std::exception& e) {
            Log::Warning(std::string("upload queue: ") + e.what());
        }
    }
}

} // namespace parlivo::services
