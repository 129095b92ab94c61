/*
 * Decides which translation models can serve a language pair, finds or downloads their files and
 * keeps loaded models in memory within a byte budget. Candidates lists the choices in order of
 * preference, and OnDevice and Reachable take the first that qualifies. Load goes through
 * LoadKeyed, which serves a recently used model from the list or reads it and drops older ones to
 * make room. Downloads started by StartFetch run one at a time on a background thread. All of this
 * shares one State, whose three mutexes separate quick lookups, slow loads and the download
 * thread.
 */
#include "platform/speech/TranslationModels.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/engine/Log.h"
#include "platform/models/ModelFiles.h"
#include "platform/neural/TranslationModel.h"

namespace parlivo::platform::speech {
namespace {

// "en-US" gives "en"; a locale without a hyphen is returned whole.
std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

// The opus-mt pairs of the app's languages that the Helsinki-NLP organisation publishes.
const std::set<std::pair<std::string, std::string>>& OpusPairs() {
    // Direction matters: ten languages go both ways with English, Japanese and Korean only into
    // English, and three pairs link German, Spanish and French both ways, 28 entries in all.
    // English to Japanese is absent and is left to the multilingual model.
    static const std::set<std::pair<std::string, std::string>> pairs = [] {
        std::set<std::pair<std::string, std::string>> out;
        for (const char* l : {"zh", "es", "fr", "de", "ru", "it", "ar", "nl", "cs", "id"}) {
            out.insert({"en", l});
            out.insert({l, "en"});
        }
        for (const char* l : {"ja", "ko"}) out.insert({l, "en"});
        for (auto [a, b] : {std::pair{"de", "es"}, {"de", "fr"}, {"es", "fr"}}) {
            out.insert({a, b});
            out.insert({b, a});
        }
        return out;
    }();
    return pairs;
}

// The translation tasks T5 was trained on, among the app's languages.
bool T5Translates(const std::string& from, const std::string& to) { return from == "en" && (to == "de" || to == "fr"); }

// The languages of M2M100 among the app's (all of them; Chinese in one script).
bool M2mHas(const std::string& language) {
    static const std::set<std::string> languages{"zh", "en", "ja", "es", "de", "fr", "it", "ru",
                                                 "ko", "ar", "cs", "nl", "id", "pt"};
    return languages.count(language) > 0;
}

// The size is stored with the model so that the budget can be summed without asking each model
// again.
struct Entry {
    std::shared_ptr<const neural::TranslationModel> model;
    std::uint64_t bytes = 0;
};

// mutex guards the settings, the unavailable set and the loaded list, and is meant for short
// holds. loadMutex is taken before mutex in LoadKeyed, and fetchMutex before mutex in StartFetch,
// so code that holds mutex must not take either of the others.
struct State {
    std::mutex mutex;
    std::set<std::string> unavailable;
    // 1024 shifted left by 20 is 1,073,741,824 bytes, or 1 GiB.
    std::uint64_t budget = 1024ull << 20;
    int beam = 1;
    std::list<std::pair<std::string, Entry>> loaded; // most recently used first
    std::mutex loadMutex;                             // one load at a time
    std::mutex fetchMutex;
    std::thread fetcher;
    bool fetching = false;
    // Atomic because the download thread reads it through a pointer while the destructor sets it.
    std::atomic<bool> cancel{false};
    ~State() {
        // The flag is set before joining so that a running download can stop early. The join is
        // required: destroying a joinable std::thread ends the program, and the thread still uses
        // the members of this object.
        cancel = true;
        if (fetcher.joinable()) fetcher.join();
    }
};

State& S() {
    static State s;
    return s;
}

// A family's files with the PyTorch checkpoint in place of model.safetensors: many
// translation repositories keep only that on their main revision.
std::vector<std::string> WithTorchWeights(std::vector<std::string> files) {
    // Works on its own copy of the list; files with other names stay as they are.
    for (auto& f : files) {
        if (f == "model.safetensors") f = "pytorch_model.bin";
    }
    return files;
}

std::optional<std::filesystem::path> FolderOf(const TranslationModels::Candidate& c) {
    models::ModelStore store;
    const auto& required = models::TranslationFiles(c.Family).Required;
    // The safetensors file set is preferred; the PyTorch set counts only when the first is not
    // complete on the device.
    if (auto folder = store.Find(c.Repo, required)) return folder;
    return store.Find(c.Repo, WithTorchWeights(required));
}

// Drops the least recently used models until extra more bytes fit (lock held).
void MakeRoom(State& s, std::uint64_t extra) {
    std::uint64_t total = extra;
    for (auto& [key, entry] : s.loaded) total += entry.bytes;
    // With a budget of 1024 MiB, 500 and 400 MiB loaded and 300 MiB to come, the total is 1200;
    // dropping the last entry, 400, leaves 800 and ends the loop. When the new model alone exceeds
    // the budget, the list is emptied and the loop stops there. A dropped model stays alive for as
    // long as a caller holds its pointer.
    while (!s.loaded.empty() && total > s.budget) {
        auto& [key, entry] = s.loaded.back();
        total -= entry.bytes;
        // Logged before pop_back, which destroys the entry that key refers to.
        Log::Info("== translation: " + key + " unloaded (memory budget)");
        s.loaded.pop_back();
    }
}

// Looks a model up and marks it as most recently used; s.mutex must be held. The splice moves the
// list node to the front without copying the entry.
std::shared_ptr<const neural::TranslationModel> Cached(State& s, const std::string& key) {
    for (auto it = s.loaded.begin(); it != s.loaded.end(); ++it) {
        if (it->first == key) {
            s.loaded.splice(s.loaded.begin(), s.loaded, it);
            return s.loaded.front().second.model;
        }
    }
    return nullptr;
}

Result<std::shared_ptr<const neural::TranslationModel>> LoadKeyed(const std::string& key, const std::filesystem::path& folder,
                                                                  const std::string& from, const std::string& to) {
    auto& s = S();
    {
        std::lock_guard lock(s.mutex);
        // A first look without loadMutex, so a model already in memory is served even while
        // another one is being loaded.
        if (auto model = Cached(s, key)) return model;
    }
    std::lock_guard load(s.loadMutex);
    {
        std::lock_guard lock(s.mutex);
        // Looks again after waiting for loadMutex: another thread may have loaded the same key
        // meanwhile, and a second load would double the memory and the list entry.
        if (auto model = Cached(s, key)) return model;
    }
    // Runs with loadMutex held but not mutex, so cache hits and settings are not blocked by a slow
    // load.
    auto model = neural::TranslationModel::Load(folder);
    if (!model) return Error{model.error().kind, key + ": " + model.error().text};
    (*model)->SetDirection(from, to);
    // The model is const from here on and may be shared between threads, so its direction had to
    // be set before.
    std::shared_ptr<const neural::TranslationModel> shared = *std::move(model);
    std::lock_guard lock(s.mutex);
    // Room is made before the new entry goes in, so the model just loaded cannot be the one
    // dropped, even when it is larger than the budget.
    MakeRoom(s, shared->Bytes());
    s.loaded.emplace_front(key, Entry{shared, shared->Bytes()});
    return shared;
}

} // namespace

// The order is the preference: a pair model, then T5, then the multilingual one. English to German
// gives all three, English to Japanese only m2m100_418M, and "en-US" to "en-GB" none, because the
// languages are equal.
std::vector<TranslationModels::Candidate> TranslationModels::Candidates(const std::string& fromLocale,
                                                                        const std::string& toLocale) {
    const std::string from = LanguageOf(fromLocale), to = LanguageOf(toLocale);
    std::vector<Candidate> out;
    if (from == to) return out;
    if (OpusPairs().count({from, to})) out.push_back({"Helsinki-NLP/opus-mt-" + from + "-" + to, "marian", from, to});
    if (T5Translates(from, to)) out.push_back({"google-t5/t5-small", "t5", from, to});
    if (M2mHas(from) && M2mHas(to)) out.push_back({"facebook/m2m100_418M", "m2m_100", from, to});
    return out;
}

std::optional<TranslationModels::Candidate> TranslationModels::OnDevice(const std::string& from, const std::string& to) {
    for (auto& c : Candidates(from, to)) {
        if (FolderOf(c)) return c;
    }
    return std::nullopt;
}

// Accepts a model that is on the device or not yet known to be missing at its source. A preferred
// model that still has to be downloaded therefore wins over a later one already here: for English
// to German with only m2m100_418M on the device, OnDevice gives that one and Reachable gives the
// opus-mt pair until it is marked unavailable.
std::optional<TranslationModels::Candidate> TranslationModels::Reachable(const std::string& from, const std::string& to) {
    for (auto& c : Candidates(from, to)) {
        if (FolderOf(c) || !Unavailable(c.Repo)) return c;
    }
    return std::nullopt;
}

// The mark lives in memory and is not taken back, so it lasts until the process ends.
void TranslationModels::MarkUnavailable(const std::string& repo) {
    std::lock_guard lock(S().mutex);
    S().unavailable.insert(repo);
}

bool TranslationModels::Unavailable(const std::string& repo) {
    std::lock_guard lock(S().mutex);
    return S().unavailable.count(repo) > 0;
}

Result<std::shared_ptr<const neural::TranslationModel>> TranslationModels::Load(const Candidate& candidate) {
    // The files are looked up before the cache, so a model needs its folder on the device even
    // when it is already loaded.
    auto folder = FolderOf(candidate);
    if (!folder) return Error{ErrorKind::NotFound, candidate.Repo + " is not on this device"};
    // A multilingual model is one entry whatever the direction; a pair model one per repo.
    return LoadKeyed(candidate.Repo, *folder, candidate.From, candidate.To);
}

Result<std::shared_ptr<const neural::TranslationModel>> TranslationModels::LoadFolder(const std::string& folder,
                                                                                      const std::string& from,
                                                                                      const std::string& to) {
    // The direction is part of the key: folder "m" from "en-US" to "de-DE" becomes "m#en-de". One
    // folder used in two directions is loaded twice, and both copies count towards the budget.
    return LoadKeyed(folder + "#" + LanguageOf(from) + "-" + LanguageOf(to), folder, LanguageOf(from), LanguageOf(to));
}

void TranslationModels::SetMemoryBudget(std::uint64_t bytes) {
    std::lock_guard lock(S().mutex);
    S().budget = bytes;
    // Applies a lower budget at once: with 500 and 400 MiB loaded, a new limit of 600 MiB unloads
    // the less recently used model.
    MakeRoom(S(), 0);
}

std::uint64_t TranslationModels::MemoryBudget() {
    std::lock_guard lock(S().mutex);
    return S().budget;
}

void TranslationModels::SetBeam(int beam) {
    std::lock_guard lock(S().mutex);
    // Values outside 1 to 4 are pulled to the nearer end: 0 becomes 1 and 9 becomes 4.
    S().beam = std::clamp(beam, 1, 4);
}

int TranslationModels::Beam() {
    std::lock_guard lock(S().mutex);
    return S().beam;
}

// Counts the models in the list; one that was dropped but is still held by a caller is not
// included.
std::uint64_t TranslationModels::LoadedBytes() {
    std::lock_guard lock(S().mutex);
    std::uint64_t total = 0;
    for (auto& [key, entry] : S().loaded) total += entry.bytes;
    return total;
}

// The keys come in order of use, the most recent first.
std::vector<std::string> TranslationModels::Loaded() {
    std::lock_guard lock(S().mutex);
    std::vector<std::string> keys;
    for (auto& [key, entry] : S().loaded) keys.push_back(key);
    return keys;
}

models::FetchResult TranslationModels::Fetch(const Candidate& candidate,
                                             std::function<void(const models::FetchProgress&)> progress,
                                             const std::atomic<bool>* cancel) {
    models::ModelStore store;
    const auto& files = models::TranslationFiles(candidate.Family);
    auto result = store.Fetch(candidate.Repo, files.Required, files.Optional, "main", progress, cancel);
    // The second attempt, with the PyTorch weights, is made only when the error names the
    // safetensors file as not available. Other failures are returned as they are.
    if (result.Error == models::FetchError::NotAvailable && result.Message.find("model.safetensors") != std::string::npos) {
        result = store.Fetch(candidate.Repo, WithTorchWeights(files.Required), files.Optional, "main", progress, cancel);
    }
    // Judged on the last attempt. Only NotAvailable marks the repository; after any other error,
    // Reachable can still offer it again.
    if (result.Error == models::FetchError::NotAvailable) MarkUnavailable(candidate.Repo);
    return result;
}

void TranslationModels::StartFetch(const std::string& from, const std::string& to) {
    auto& s = S();
    std::lock_guard lock(s.fetchMutex);
    if (s.fetching) return;
    auto candidate = Reachable(from, to);
    // Nothing to do when no candidate is left or the chosen one is already on the device.
    if (!candidate || FolderOf(*candidate)) return;
    // A finished thread must be joined before a new one is assigned, or the assignment ends the
    // program. Joining under fetchMutex cannot deadlock here: fetching is false, so the old thread
    // has already been through its last locked section.
    if (s.fetcher.joinable()) s.fetcher.join();
    // Set while the lock is held; the new thread needs the same lock to clear it, so even a very
    // quick download cannot clear the flag before it is set.
    s.fetching = true;
    s.fetcher = std::thread([candidate = *candidate] {
        auto& s = S();
        auto result = Fetch(candidate, {}, &s.cancel);
        if (result.Ok()) Log::Info("== translation: " + candidate.Repo + " downloaded");
        else Log::Warning("== translation: " + candidate.Repo + ": " + result.Message);
        std::lock_guard lock(s.fetchMutex);
        s.fetching = false;
    });
}

bool TranslationModels::Fetching() {
    std::lock_guard lock(S().fetchMutex);
    return S().fetching;
}

void TranslationModels::WaitForFetch() {
    std::thread worker;
    {
        std::lock_guard lock(S().fetchMutex);
        // The thread is moved out under the lock and joined after the lock is released, because
        // the worker takes fetchMutex to clear fetching; joining with the lock held would block
        // both for good.
        worker = std::move(S().fetcher);
    }
    if (worker.joinable()) worker.join();
}

} // namespace parlivo::platform::speech
