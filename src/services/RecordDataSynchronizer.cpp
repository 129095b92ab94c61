#include "services/RecordDataSynchronizer.h"

#include <atomic>

#include "platform/engine/Log.h"
#include "platform/store/Files.h"
#include "platform/text/Format.h"
#include "services/HttpRequest.h"
#include "speech/MainController.h"

namespace parlivo::services {
namespace {

using platform::Log;
using platform::text::Format;

std::atomic<bool> g_quitting{false};

std::string Extension(const std::string& name) { return std::filesystem::path(name).extension().string(); }

} // namespace

std::optional<FileData> FileData::ParseFromString(const std::string& jsonStr) {
    try {
        return platform::text::FromJson<FileData>(jsonStr);
    } catch (const std::exception& e) {
        Log::Warning(std::string("ParseFromString Exception: ") + e.what());
        return std::nullopt;
    }
}

bool RecordDataSynchronizer::IsAppRunning() {
    if (g_quitting) return false;
    auto* controller = speech::MainController::Instance();
    return !controller || controller->IsRunning();
}

void RecordDataSynchronizer::SetQuitting(bool quitting) { g_quitting = quitting; }

RecordDataSynchronizer::RecordDataSynchronizer() = default;

RecordDataSynchronizer::~RecordDataSynchronizer() {
    Stop();
    Join();
}

bool RecordDataSynchronizer::init() {
    {
        std::lock_guard lock(syncLock);
        if (FileName.empty()) {
            Log::Warning("FileName is empty");
            return false;
        }
        auto text = platform::store::ReadFile(FullFileName());
        std::optional<FileData> loaded;
        if (text) loaded = FileData::ParseFromString(*text);
        if (loaded) {
            _fileData = std::move(*loaded);
        } else {
            if (text) {
                // Keep the unreadable file for inspection; the queue starts empty.
                auto kept = FullFileName();
                kept += ".unreadable";
                std::error_code ec;
                std::filesystem::rename(FullFileName(), kept, ec);
                Log::Warning("upload queue " + FileName + " is unreadable, kept as " + kept.filename().string());
            }
            _fileData = FileData{};
            Flush();
        }
        isDirty = false;
    }
    StartCheck();
    return true;
}

void RecordDataSynchronizer::StartCheck() {
    std::lock_guard lock(syncLock);
    if (isChecking) return;
    isChecking = true;
    if (_loopAlive) {
        // The loop is finishing a pass: it sees the flag again and goes on.
        _wake.notify_all();
        return;
    }
    if (_loop.joinable()) _loop.join();
    _loopAlive = true;
    _loop = std::thread([this] { CheckLoop(); });
}

void RecordDataSynchronizer::Stop() {
    std::lock_guard lock(syncLock);
    isChecking = false;
    _wake.notify_all();
}

void RecordDataSynchronizer::Join() {
    std::thread loop;
    {
        std::lock_guard lock(syncLock);
        loop = std::move(_loop);
    }
    if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
    else if (loop.joinable()) loop.detach();
}

bool RecordDataSynchronizer::IsChecking() const {
    std::lock_guard lock(syncLock);
    return isChecking || _loopAlive;
}

FileData RecordDataSynchronizer::Snapshot() const {
    std::lock_guard lock(syncLock);
    return _fileData;
}

void RecordDataSynchronizer::Write(RecordUploadItem item) {
    {
        std::lock_guard lock(syncLock);
        _fileData.Data.push_back(std::move(item));
        try {
            Flush();
        } catch (...) {
            _fileData.Data.pop_back();
            throw;
        }
    }
    StartCheck();
}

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
        _fileData.Data.insert(_fileData.Data.begin(), std::move(removed));
        throw;
    }
}

void RecordDataSynchronizer::Flush() {
    std::lock_guard lock(syncLock);
    platform::store::WriteFileAtomic(FullFileName(), platform::text::ToJson(_fileData));
}

std::optional<std::string> RecordDataSynchronizer::PermanentFault(const RecordUploadItem& item) const {
    if (!item.recordData) return "the entry has no record";
    if (item.UploadedUrls && item.UploadedUrls->size() == 2) return std::nullopt;
    const auto& record = *item.recordData;
    for (const auto& [what, name] : {std::pair<const char*, std::string>{"content file", record.File.value_or("")},
                                     std::pair<const char*, std::string>{"audio file", record.AudioFile.value_or("")}}) {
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

void RecordDataSynchronizer::SetAsideTop(const std::string& itemId, const std::string& reason) {
    std::lock_guard lock(syncLock);
    if (_fileData.Data.empty() || _fileData.Data.front().ItemId != itemId) return;
    _fileData.SetAside.push_back(_fileData.Data.front());
    _fileData.Data.erase(_fileData.Data.begin());
    Flush();
    Log::Warning("upload of " + itemId + " set aside: " + reason);
}

void RecordDataSynchronizer::RememberUrls(const std::string& itemId, const std::vector<std::string>& urls) {
    std::lock_guard lock(syncLock);
    if (_fileData.Data.empty() || _fileData.Data.front().ItemId != itemId) return;
    _fileData.Data.front().UploadedUrls = urls;
    Flush();
}

asio::awaitable<bool> RecordDataSynchronizer::Upload(RecordUploadItem item) {
    try {
        if (!item.recordData) throw std::runtime_error("the entry has no record");
        auto copy = platform::text::FromJson<data::TranslationRecord>(platform::text::ToJson(*item.recordData));
        std::vector<std::string> urls;
        if (item.UploadedUrls && item.UploadedUrls->size() == 2) {
            urls = *item.UploadedUrls;
        } else {
            std::string contentName = copy.File.value_or("");
            std::string audioName = copy.AudioFile.value_or("");
            for (const auto* name : {&contentName, &audioName}) {
                if (!platform::store::IsPlainName(*name)) {
                    throw std::runtime_error("\"" + *name + "\" is not a plain name in the data folder");
                }
            }
            auto content = platform::store::ReadFile(DirName / contentName);
            if (!content) throw std::runtime_error("cannot read " + contentName);
            auto audio = platform::store::ReadFile(DirName / audioName);
            if (!audio) throw std::runtime_error("cannot read " + audioName);
            std::vector<UploadItem> items;
            items.push_back({item.ItemId + "_file" + Extension(contentName), std::move(*content)});
            items.push_back({item.ItemId + "_audio" + Extension(audioName), std::move(*audio)});
            std::size_t sent = items.size();
            auto answer = co_await HttpRequest::UploadFileAsync(std::move(items));
            if (!answer || answer->size() != sent) {
                Log::Warning(Format("UploadFileAsync Failed: {0}, {1}", answer ? std::to_string(answer->size()) : "",
                                    sent));
                co_return false;
            }
            urls = *answer;
            RememberUrls(item.ItemId, urls);
        }
        copy.File = urls[0];
        copy.AudioFile = urls[1];
        auto registered = co_await HttpRequest::AddRecord(copy);
        if (!registered) {
            // The files stay uploaded; the next attempt only registers the record.
            Log::Warning("AddRecord Failed");
            co_return false;
        }
        co_return true;
    } catch (const std::exception& e) {
        Log::Warning(std::string("Upload Exception: ") + e.what());
        co_return false;
    }
}

void RecordDataSynchronizer::CheckLoop() {
    asio::io_context io;
    for (;;) {
        std::optional<RecordUploadItem> head;
        {
            std::lock_guard lock(syncLock);
            if (!isChecking || !IsAppRunning() || _fileData.Data.empty()) {
                isChecking = false;
                _loopAlive = false;
                return;
            }
            ReadTop(head);
        }
        try {
            if (auto fault = PermanentFault(*head)) {
                SetAsideTop(head->ItemId, *fault);
                continue;
            }
            bool ok = false;
            bool done = false;
            asio::co_spawn(io, Upload(*head), [&](std::exception_ptr e, bool result) {
                ok = !e && result;
                done = true;
            });
            io.restart();
            io.run();
            if (!done) ok = false;
            if (ok) {
                try {
                    DeleteTop();
                } catch (const std::exception& e) {
                    // The entry stays and is sent again in the next pass.
                    Log::Warning(std::string("upload queue: cannot remove the sent entry: ") + e.what());
                }
                continue;
            }
            std::unique_lock lock(syncLock);
            _wake.wait_for(lock, RetryWait, [this] { return !isChecking || !IsAppRunning(); });
        } catch (const std::exception& e) {
            Log::Warning(std::string("upload queue: ") + e.what());
        }
    }
}

} // namespace parlivo::services
