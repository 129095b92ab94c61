/*
 * Holds the process-wide state of the neural speech models: the chosen model name, the thread
 * count, the models already loaded and one background download. Names are resolved to folders by
 * FolderOf, which both the cheap presence check and the loader use. Loading is serialised by its
 * own mutex, so that settings can still be read during a long load. The download runs on a worker
 * thread that reports through a status record, which callers poll as a copy.
 */
#include "platform/speech/NeuralModels.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/engine/Log.h"
#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/Kernels.h"
#include "platform/neural/Whisper.h"

namespace parlivo::platform::speech {
namespace {

// The first mutex guards model, threads, loaded and last; downloadMutex guards download and
// worker. Where loadMutex and mutex are both needed, loadMutex is taken first.
struct State {
    std::mutex mutex;
    std::string model = NeuralModels::DefaultRecognitionModel;
    int threads = 2;
    // Loaded models stay while a session holds one; the next session of the same model
    // finds it here without reading it again.
    std::map<std::string, std::weak_ptr<const neural::WhisperModel>> loaded;
    // The one strong reference kept here. Loading another model replaces it, and the former one is
    // freed as soon as no session holds it.
    std::shared_ptr<const neural::WhisperModel> last;
    std::mutex loadMutex; // one load at a time: two sessions never read a model twice

    std::mutex downloadMutex;
    NeuralModels::Download download;
    std::thread worker;
    // Atomic because CancelDownload sets it without a lock while the fetch on the worker thread
    // watches it.
    std::atomic<bool> cancel{false};

    // A std::thread destroyed while joinable ends the process, so the worker is told to stop and
    // waited for.
    ~State() {
        cancel = true;
        if (worker.joinable()) worker.join();
    }
};

State& S() {
    static State s;
    return s;
}

std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

// The folder of a model: a folder given as is, else the repository's snapshot in the user
// folder or the hub cache.
Result<std::filesystem::path> FolderOf(const std::string& model) {
    std::error_code ec;
    // A folder must exist and begin with '/' or '.', so "openai/whisper-base" is taken as a
    // repository even if a relative folder of that name exists. The error_code overload keeps a
    // failed lookup from throwing.
    if (model.find('/') != std::string::npos && std::filesystem::is_directory(model, ec) &&
        (model.front() == '/' || model.front() == '.')) {
        return std::filesystem::path(model);
    }
    auto name = models::ParseModelName(model);
    if (!name) return name.error();
    models::ModelStore store;
    auto folder = store.Find(name->Repo, models::WhisperFiles().Required, name->Revision);
    if (!folder) return Error{ErrorKind::NotFound, model + " is not on this device"};
    return *folder;
}

} // namespace

void NeuralModels::SetRecognitionModel(std::string model) {
    std::lock_guard lock(S().mutex);
    S().model = model.empty() ? DefaultRecognitionModel : std::move(model);
}

std::string NeuralModels::RecognitionModel() {
    std::lock_guard lock(S().mutex);
    return S().model;
}

void NeuralModels::SetThreads(int threads) {
    std::lock_guard lock(S().mutex);
    // 0 becomes 1 and 100 becomes 64. The number is only stored here; LoadWhisper hands it on
    // before it reads a model.
    S().threads = std::clamp(threads, 1, 64);
}

int NeuralModels::Threads() {
    std::lock_guard lock(S().mutex);
    return S().threads;
}

Result<void> NeuralModels::IsOnDevice(const std::string& model) {
    auto folder = FolderOf(model);
    if (!folder) return folder.error();
    return {};
}

Result<std::shared_ptr<const neural::WhisperModel>> NeuralModels::LoadWhisper(const std::string& model) {
    auto& s = S();
    // Held for the whole load: a second session asking for the same model waits here and then
    // finds it in the map.
    std::lock_guard load(s.loadMutex);
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.loaded.find(model); it != s.loaded.end()) {
            // lock() gives null once the last holder has let go; the entry is then stale and the
            // model is read again.
            if (auto held = it->second.lock()) return held;
        }
    }
    auto folder = FolderOf(model);
    if (!folder) return folder.error();
    // Threads() locks s.mutex itself, so this must stay outside the scopes that hold it.
    neural::SetThreads(Threads());
    auto started = std::chrono::steady_clock::now();
    auto loaded = neural::WhisperModel::Load(*folder);
    if (!loaded) return Error{loaded.error().kind, model + ": " + loaded.error().text};
    std::shared_ptr<const neural::WhisperModel> whisper = *std::move(loaded);
    Log::Info("== neural speech: loaded " + model + " in " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) +
              " ms");
    std::lock_guard lock(s.mutex);
    s.loaded[model] = whisper;
    s.last = whisper; // the next session of the same model starts without reading it again
    return whisper;
}

std::string NeuralModels::WhisperLanguage(const neural::WhisperModel& model, const std::string& locale) {
    std::string code = WhisperLanguage(locale);
    // Cantonese is tested first because the table below gives only "zh" for zh-HK. A model without
    // "yue" goes on to the ordinary checks and hears it as "zh"; an English-only model returns ""
    // for it.
    if (LanguageOf(locale) == "zh" && locale.size() > 3 && locale.substr(3) == "HK" && model.HasLanguage("yue")) return "yue";
    if (code.empty()) return "";
    if (!model.Multilingual()) return code == "en" ? code : "";
    return model.HasLanguage(code) ? code : "";
}

std::string NeuralModels::WhisperLanguage(const std::string& locale) {
    // The app's locales by their language; Whisper's checkpoints before large-v3 have no
    // Cantonese, so zh-HK is heard as Chinese.
    static const std::map<std::string, std::string> codes{
        {"zh", "zh"}, {"en", "en"}, {"ja", "ja"}, {"es", "es"}, {"de", "de"}, {"fr", "fr"}, {"it", "it"}, {"ru", "ru"},
        {"ko", "ko"}, {"ar", "ar"}, {"cs", "cs"}, {"nl", "nl"}, {"id", "id"}, {"pt", "pt"}, {"yue", "zh"},
    };
    auto it = codes.find(LanguageOf(locale));
    return it == codes.end() ? "" : it->second;
}

std::vector<std::string> NeuralModels::ModelLanguages(const std::string& model) {
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::string>> known;
    {
        // The lock is not held while files are read. Two first callers may both read them, and
        // they store the same list.
        std::lock_guard lock(mutex);
        if (auto it = known.find(model); it != known.end()) return it->second;
    }
    auto folder = FolderOf(model);
    // A missing model is not remembered, so a call after its download finds the files.
    if (!folder) return {};
    std::vector<std::string> codes;
    std::ifstream in(*folder / "generation_config.json");
    // With exceptions off, broken JSON gives a discarded value; is_object() is then false and the
    // list stays empty.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_object()) {
        if (auto langs = json.find("lang_to_id"); langs != json.end() && langs->is_object()) {
            for (auto& [token, id] : langs->items()) {
                // Strips the two-character marks on both sides: "<|en|>" has 6 characters, so
                // substr(2, 2) leaves "en".
                if (token.size() > 4 && token.rfind("<|", 0) == 0) codes.push_back(token.substr(2, token.size() - 4));
            }
        }
        // An English-only checkpoint has no language tokens.
        if (codes.empty()) codes.push_back("en");
    }
    std::lock_guard lock(mutex);
    known[model] = codes;
    return codes;
}

void NeuralModels::StartDownload(const std::string& model) {
    auto& s = S();
    std::lock_guard lock(s.downloadMutex);
    // A request during a running download is ignored, even for another model.
    if (s.download.State == DownloadState::Running) return;
    // A finished thread is still joinable, and assigning over it would end the process. Joining
    // under the lock cannot deadlock: the worker sets a state other than Running in its last
    // locked section, so it has let go of the mutex by now.
    if (s.worker.joinable()) s.worker.join();
    // Clears an earlier cancel, which would otherwise end the new download at once.
    s.cancel = false;
    s.download = Download{};
    s.download.Model = model;
    s.download.State = DownloadState::Running;
    // The name is captured by copy because the caller's string may be gone while the thread runs.
    s.worker = std::thread([model] {
        auto& s = S();
        auto name = models::ParseModelName(model);
        models::FetchResult result;
        if (!name) {
            result.Error = models::FetchError::Failed;
            result.Message = name.error().text;
        } else {
            models::ModelStore store;
            const auto& files = models::WhisperFiles();
            result = store.Fetch(name->Repo, files.Required, files.Optional, name->Revision,
                                 [&](const models::FetchProgress& p) {
                                     // Locked for each report only, not across the fetch, so
                                     // CurrentDownload can answer in between.
                                     std::lock_guard lock(s.downloadMutex);
                                     s.download.Done = p.Done;
                                     s.download.Total = p.Total;
                                     s.download.BytesPerSecond = p.BytesPerSecond;
                                 },
                                 &s.cancel);
        }
        std::lock_guard lock(s.downloadMutex);
        if (result.Ok()) {
            s.download.State = DownloadState::Done;
            s.download.Done = s.download.Total;
            Log::Info("== neural speech: " + model + " downloaded");
        } else if (result.Error == models::FetchError::Cancelled) {
            s.download.State = DownloadState::Cancelled;
            Log::Info("== neural speech: download of " + model + " cancelled");
        } else {
            s.download.State = DownloadState::Failed;
            s.download.Message = result.Message;
            Log::Warning("== neural speech: " + result.Message);
        }
    });
}

// Only raises the flag and returns; the state turns to Cancelled when the fetch notices it and
// ends.
void NeuralModels::CancelDownload() { S().cancel = true; }

NeuralModels::Download NeuralModels::CurrentDownload() {
    auto& s = S();
    std::lock_guard lock(s.downloadMutex);
    return s.download;
}

} // namespace parlivo::platform::speech
