/*
 * Chooses the speech engine for a region and builds its recognizer or synthesizer. The factories
 * and the process-wide choices sit in one registry behind one mutex. Creation runs through
 * FactoryFor, which gets a name from EngineForRegion, copies that engine's factory out and checks
 * what the cloud engine needs. A missing factory or a null product ends in an Unavailable object
 * that reports the reason as a cancellation, so callers get an object either way. The mutex is not
 * recursive, so code that combines several settings calls the locking accessors one at a time,
 * without holding it.
 */
#include "platform/speech/SpeechEngine.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "platform/engine/Log.h"
#include "platform/speech/BuiltinEngines.h"

namespace parlivo::platform::speech {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, SpeechEngineFactory> engines;
    std::string override;
    std::string userChoice;
    std::string scriptFile;
    bool builtinsDone = false;
    bool localOnly = false;
};

Registry& State() {
    // Built on first call, which the language makes thread-safe, so the registry can also be used
    // from another file's static initialiser.
    static Registry registry;
    return registry;
}

// Built-in engines register on first use: a static initialiser in a static library
// would be dropped by the linker when nothing else refers to its file.
void EnsureBuiltins() {
    auto& state = State();
    {
        std::lock_guard lock(state.mutex);
        if (state.builtinsDone) return;
        // Set before the engines register and outside their locks: a Register call made from
        // RegisterBuiltinEngines comes back into EnsureBuiltins, returns at the check above and
        // can then take the mutex. Registering inside this block would lock the same mutex twice.
        state.builtinsDone = true;
    }
    RegisterBuiltinEngines();
}

// A recognizer for an engine that cannot be used: starting it reports the reason as a
// cancellation with an error, from its own thread as any engine would.
class UnavailableRecognizer final : public ThreadedRecognizer {
public:
    UnavailableRecognizer(RecognitionSettings settings, std::shared_ptr<PushAudioInputStream> stream, std::string reason)
        : ThreadedRecognizer(std::move(settings), std::move(stream)), _reason(std::move(reason)) {}
    // Shutdown has to run here, while _reason and this class's Run still exist; by the time a base
    // destructor runs, both are gone.
    ~UnavailableRecognizer() override { Shutdown(); }

protected:
    void Run() override { RaiseCanceled(CancellationReason::Error, CancellationErrorCode::ServiceUnavailable, _reason); }

private:
    std::string _reason;
};

class UnavailableSynthesizer final : public SpeechSynthesizer {
public:
    UnavailableSynthesizer(SynthesisSettings settings, std::shared_ptr<PushAudioOutputStream> output, std::string reason)
        : SpeechSynthesizer(std::move(settings), std::move(output)), _reason(std::move(reason)) {}

protected:
    // Calls done once, before returning and on the caller's thread, so each request completes as
    // canceled and nothing is written to the output stream.
    void BeginSpeak(std::string, std::function<void(SpeechSynthesisResult)> done) override {
        SpeechSynthesisResult result;
        result.Reason = ResultReason::Canceled;
        result.CancelReason = CancellationReason::Error;
        result.ErrorCode = CancellationErrorCode::ServiceUnavailable;
        result.ErrorDetails = _reason;
        done(std::move(result));
    }
    // No request outlives BeginSpeak, so there is nothing to wait for.
    void BeginStop(std::function<void()> done) override { done(); }

private:
    std::string _reason;
};

} // namespace

void SpeechEngines::Register(const std::string& name, SpeechEngineFactory factory) {
    EnsureBuiltins(); // so a built-in registered later never replaces this one
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.engines[name] = std::move(factory);
}

bool SpeechEngines::IsRegistered(const std::string& name) {
    EnsureBuiltins();
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return state.engines.contains(name);
}

// The names come out sorted, because the map is ordered by key.
std::vector<std::string> SpeechEngines::Names() {
    EnsureBuiltins();
    auto& state = State();
    std::lock_guard lock(state.mutex);
    std::vector<std::string> names;
    for (auto& [name, factory] : state.engines) names.push_back(name);
    return names;
}

// Tries the override, then the user's choice, then the region. With neither of the first two set,
// a region such as "westeurope" that no engine registered gives "cloud", and so does an empty
// region; the refusal of an empty region comes later, in FactoryFor.
std::string SpeechEngines::EngineForRegion(const std::string& region) {
    auto chosen = Override();
    if (chosen.empty()) chosen = UserChoice();
    // The cloud needs a region to reach; a user who picked it without one gets the region's engine.
    if (chosen == "cloud" && Override().empty() && !region.empty() && IsRegistered(region)) chosen.clear();
    // Reached with an empty name also when the user's "cloud" was cleared above: with the region
    // "offline" the result is then "offline". An override of "cloud" is not cleared that way.
    if (chosen.empty()) {
        if (region == "cloud") chosen = "cloud";
        else if (IsRegistered(region)) chosen = region;
        else chosen = "cloud";
    }
    // Checked last, so it applies however "cloud" was chosen, by override, user or region. Other
    // engines pass through unchanged.
    if (chosen == "cloud" && LocalOnly()) return "offline";
    return chosen;
}

bool SpeechEngines::IsPlainRegion(const std::string& region) {
    if (region.empty() || region.size() > 40) return false;
    // Compares explicit ASCII ranges, so the result does not depend on the locale: "west-europe2"
    // passes, while "West-Europe" fails on its capitals and "a.b" on its dot.
    return std::all_of(region.begin(), region.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

void SpeechEngines::SetLocalOnly(bool on) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.localOnly = on;
}

bool SpeechEngines::LocalOnly() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return state.localOnly;
}

void SpeechEngines::SetUserChoice(std::string engine) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.userChoice = std::move(engine);
}

std::string SpeechEngines::UserChoice() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return state.userChoice;
}

void SpeechEngines::SetOverride(std::string engine) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.override = std::move(engine);
}

std::string SpeechEngines::Override() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return state.override;
}

void SpeechEngines::SetScriptFile(std::string path) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.scriptFile = std::move(path);
}

std::string SpeechEngines::ScriptFile() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return state.scriptFile;
}

std::string SpeechEngines::UnavailableReason(const std::string& engine, const std::string& region) {
    if (engine == "cloud" && region.empty()) {
        return "no speech service region is set: the backend gave none and the configuration has no fallback region";
    }
    return "the speech engine \"" + engine + "\" is not available in this build";
}

namespace {

// The factory of the engine a region selects, or the reason none can be used.
SpeechEngineFactory FactoryFor(const std::string& region, const std::string& key, std::string& engine, std::string& reason) {
    EnsureBuiltins();
    engine = SpeechEngines::EngineForRegion(region);
    SpeechEngineFactory factory;
    {
        // The factory is copied under the lock and called by the creators after it is released, so
        // a factory may use the registry itself, and a concurrent Register cannot change the copy
        // in use.
        auto& state = State();
        std::lock_guard lock(state.mutex);
        auto it = state.engines.find(engine);
        if (it != state.engines.end()) factory = it->second;
    }
    // Comes before the plain-name check, which an empty region would fail too, so that a missing
    // region gets its own message. The empty factory returned by these refusals holds no
    // functions, which sends the creators to their Unavailable object.
    if (engine == "cloud" && region.empty()) {
        reason = SpeechEngines::UnavailableReason(engine, region);
        return {};
    }
    if (engine == "cloud" && !SpeechEngines::IsPlainRegion(region)) {
        // Never part of a host name: "127.0.0.1:PORT/#" or "../x" would choose where the
        // audio and the key go.
        reason = "the speech service region is not a plain name ([a-z0-9-]{1,40}); refused";
        return {};
    }
    if (engine == "cloud" && key.empty()) {
        reason = "the cloud speech engine needs a key: none is set for the region " + region;
        return {};
    }
    // Filled in even when a factory was found: the factory may lack the function the caller wants
    // or return null, and the caller then needs a reason to report.
    reason = SpeechEngines::UnavailableReason(engine, region);
    return factory;
}

} // namespace

std::shared_ptr<TranslationRecognizer> SpeechEngines::CreateRecognizer(RecognitionSettings settings,
                                                                       std::shared_ptr<PushAudioInputStream> stream) {
    std::string engine, reason;
    auto key = settings.Key;
    // An authorization token satisfies the key check in FactoryFor when no key is set. Only this
    // local copy changes; the factory gets the settings as they came.
    if (key.empty()) {
        if (auto it = settings.Properties.find("SpeechServiceAuthorization_Token"); it != settings.Properties.end()) key = it->second;
    }
    auto factory = FactoryFor(settings.Region, key, engine, reason);
    if (factory.CreateRecognizer) {
        // Settings and stream are passed as copies, not moved, because the fallback below still
        // needs them when the factory returns null.
        if (auto recognizer = factory.CreateRecognizer(settings, stream)) return recognizer;
    }
    Log::Warning("== speech engine " + engine + " gives no recognizer: " + reason);
    return std::make_shared<UnavailableRecognizer>(std::move(settings), std::move(stream), std::move(reason));
}

std::shared_ptr<SpeechSynthesizer> SpeechEngines::CreateSynthesizer(SynthesisSettings settings,
                                                                    std::shared_ptr<PushAudioOutputStream> output) {
    std::string engine, reason;
    // Only the key counts here; unlike for recognizers, no token property is looked up, as
    // SynthesisSettings has no properties.
    auto factory = FactoryFor(settings.Region, settings.Key, engine, reason);
    if (factory.CreateSynthesizer) {
        if (auto synthesizer = factory.CreateSynthesizer(settings, output)) return synthesizer;
    }
    Log::Warning("== speech engine " + engine + " gives no synthesizer: " + reason);
    return std::make_shared<UnavailableSynthesizer>(std::move(settings), std::move(output), std::move(reason));
}

} // namespace parlivo::platform::speech
