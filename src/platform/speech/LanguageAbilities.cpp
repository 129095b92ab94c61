/*
 * Answers whether a named engine can recognise, translate or speak a language, from callbacks kept
 * in a mutex-guarded registry. Each question copies the engine's callbacks out under the lock and
 * calls them after releasing it. An unknown engine or an empty callback counts as a yes, so a
 * restriction exists only where an engine states one. The first lookup also registers the offline
 * engine.
 */
#include "platform/speech/LanguageAbilities.h"

#include <map>
#include <mutex>

#include "platform/speech/ApertiumPipeline.h"

namespace parlivo::platform::speech {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, LanguageAbilities::Engine> engines;
};

Registry& State() {
    static Registry r;
    return r;
}

void EnsureOffline() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& r = State();
        bool known;
        {
            std::lock_guard lock(r.mutex);
            known = r.engines.count("offline") > 0;
        }
        // Called with the mutex released, because Register locks it again. An "offline" entry
        // registered earlier is kept. Register must not do a lookup itself: that would re-enter
        // call_once from within its own call.
        if (!known) RegisterOfflineAbilities();
    });
}

// A copy, so that no lock is held while an engine answers (apertium looks at the disk).
bool Find(const std::string& engine, LanguageAbilities::Engine& out) {
    EnsureOffline();
    auto& r = State();
    std::lock_guard lock(r.mutex);
    auto it = r.engines.find(engine);
    if (it == r.engines.end()) return false;
    out = it->second;
    return true;
}

std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

} // namespace

void LanguageAbilities::Register(const std::string& engine, Engine abilities) {
    auto& r = State();
    std::lock_guard lock(r.mutex);
    r.engines[engine] = std::move(abilities);
}

bool LanguageAbilities::Recognises(const std::string& engine, const std::string& locale) {
    Engine e;
    if (!Find(engine, e) || !e.Recognises) return true;
    return e.Recognises(locale);
}

bool LanguageAbilities::Translates(const std::string& engine, const std::string& from, const std::string& to) {
    // Regional variants count as one language, so "en-US" to "en-GB" is a yes without asking the
    // engine.
    if (LanguageOf(from) == LanguageOf(to)) return true;
    Engine e;
    if (!Find(engine, e) || !e.Translates) return true;
    return e.Translates(from, to);
}

bool LanguageAbilities::Speaks(const std::string& engine, const std::string& locale) {
    Engine e;
    if (!Find(engine, e) || !e.Speaks) return true;
    return e.Speaks(locale);
}

LanguageAbility LanguageAbilities::For(const std::string& engine, const std::string& locale,
                                       const std::vector<std::string>& others) {
    LanguageAbility a;
    a.recognise = Recognises(engine, locale);
    a.speak = Speaks(engine, locale);
    for (auto& other : others) {
        // Translates says yes for two locales of one language, which would make both directions
        // look available. With no other language in the list both stay false.
        if (LanguageOf(other) == LanguageOf(locale)) continue;
        a.translateFrom = a.translateFrom || Translates(engine, locale, other);
        a.translateTo = a.translateTo || Translates(engine, other, locale);
    }
    return a;
}

void RegisterOfflineAbilities() {
    LanguageAbilities::Engine e;
    e.Recognises = [](const std::string& locale) { return LanguageOf(locale) == "en"; };
    e.Translates = [](const std::string& from, const std::string& to) {
        // Either one direct mode or a chain of exactly two modes through a pivot language will do,
        // the same choice OfflineRecognizer makes when it starts pipelines.
        return !ApertiumPipeline::ModeFor(from, to).empty() || ApertiumPipeline::PivotModesFor(from, to).size() == 2;
    };
    // espeak-ng has a voice for every language of the app.
    e.Speaks = [](const std::string&) { return true; };
    LanguageAbilities::Register("offline", std::move(e));
}

} // namespace parlivo::platform::speech
