/*
 * Answers what a speech engine can do with a language by looking up callbacks in a process-wide
 * table and calling them. A query copies the engine's entry out under the lock and runs the
 * callback after releasing it, so a callback may be slow or query the table itself. The built-in
 * offline and neural entries are filled in on the first lookup, unless something was registered
 * under those names before. A missing engine or callback counts as yes for an ability and as an
 * empty string for a text.
 */
#include "platform/speech/LanguageAbilities.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/speech/ApertiumPipeline.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/text/ChineseScript.h"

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

// The body runs once per process; concurrent first callers wait in call_once until it is done. The
// lock covers only the two checks, because both functions called below end in
// LanguageAbilities::Register, which takes the same non-recursive mutex. For a like reason
// Register must not call this function: call_once would then wait on itself.
void EnsureOffline() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& r = State();
        bool offline, neural;
        {
            std::lock_guard lock(r.mutex);
            offline = r.engines.count("offline") > 0;
            neural = r.engines.count("neural") > 0;
        }
        if (!offline) RegisterOfflineAbilities();
        if (!neural) RegisterNeuralAbilities();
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

// "zh-CN" gives "zh"; without a dash find returns npos and the whole string comes back.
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
    // Pairs within one language are settled before any engine is asked. For relies on this for
    // Chinese in another script: zh to zh is true whatever the engine registered.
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

std::string LanguageAbilities::Note(const std::string& engine, const std::string& locale) {
    Engine e;
    if (!Find(engine, e) || !e.Note) return "";
    return e.Note(locale);
}

std::string LanguageAbilities::Route(const std::string& engine, const std::string& from, const std::string& to) {
    Engine e;
    if (!Find(engine, e) || !e.Route) return "";
    return e.Route(from, to);
}

LanguageAbility LanguageAbilities::For(const std::string& engine, const std::string& locale,
                                       const std::vector<std::string>& others) {
    LanguageAbility a;
    a.recognise = Recognises(engine, locale);
    a.speak = Speaks(engine, locale);
    for (auto& other : others) {
        // Chinese of another script is translated (converted); the same script is not.
        if (LanguageOf(other) == LanguageOf(locale) && !text::ChineseScript::DifferentScripts(other, locale)) continue;
        // One partner is enough, and the || stops asking the engine after the first yes. With no
        // others, or only skipped ones, both flags stay false.
        a.translateFrom = a.translateFrom || Translates(engine, locale, other);
        a.translateTo = a.translateTo || Translates(engine, other, locale);
    }
    return a;
}

void RegisterOfflineAbilities() {
    LanguageAbilities::Engine e;
    e.Recognises = [](const std::string& locale) { return LanguageOf(locale) == "en"; };
    e.Translates = [](const std::string& from, const std::string& to) {
        // Either a direct mode or a complete pivot: both legs must be there, so one leg alone does
        // not count.
        return !ApertiumPipeline::ModeFor(from, to).empty() || ApertiumPipeline::PivotModesFor(from, to).size() == 2;
    };
    // espeak-ng has a voice for every language of the app.
    e.Speaks = [](const std::string&) { return true; };
    LanguageAbilities::Register("offline", std::move(e));
}

namespace {

// The Whisper code the current recognition model hears a locale as; empty when it cannot.
std::string NeuralCode(const std::string& locale) {
    auto code = NeuralModels::WhisperLanguage(locale);
    if (code.empty()) return "";
    auto languages = NeuralModels::ModelLanguages(NeuralModels::RecognitionModel());
    if (languages.empty()) return code; // not on the device yet: the multilingual checkpoints' list
    // The size check keeps substr(3) from throwing on a bare "zh". For zh-HK, a model that lists
    // "yue" gives "yue"; one that lists only "zh" falls through to the last line and gives "zh".
    // There, a list of only "en" turns de-DE into "".
    if (LanguageOf(locale) == "zh" && locale.size() > 3 && locale.substr(3) == "HK" &&
        std::find(languages.begin(), languages.end(), "yue") != languages.end()) {
        return "yue";
    }
    return std::find(languages.begin(), languages.end(), code) != languages.end() ? code : "";
}

} // namespace

void RegisterNeuralAbilities() {
    LanguageAbilities::Engine e;
    e.Recognises = [](const std::string& locale) { return !NeuralCode(locale).empty(); };
    // What is on the device now: a text model, the recognition model's own English, the
    // offline pairs, or two of them through English.
    e.Translates = [](const std::string& from, const std::string& to) {
        return NeuralTranslator::RouteFor(from, to, !NeuralCode(from).empty(), false).Kind != TranslationRoute::Kind::None;
    };
    e.Route = [](const std::string& from, const std::string& to) {
        const bool heard = !NeuralCode(from).empty();
        auto now = NeuralTranslator::RouteFor(from, to, heard, false);
        auto later = NeuralTranslator::RouteFor(from, to, heard, true);
        std::string text = now.Describe();
        // The second route also counts what a download would bring, so it is worth mentioning only
        // when its legs differ from today's.
        if (later.Legs != now.Legs) text += "; once downloaded: " + later.Describe();
        return text;
    };
    e.Speaks = [](const std::string&) { return true; };
    e.Note = [](const std::string& locale) {
        std::string model = NeuralModels::RecognitionModel();
        std::string note;
        if (NeuralModels::ModelLanguages(model).empty()) note = model + " is not on this device yet";
        auto code = NeuralCode(locale);
        if (locale.size() > 3 && locale.substr(0, 2) == "zh" && locale.substr(3) == "HK" && code == "zh") {
            // Both notes can apply at once: while the model's language list is empty, NeuralCode
            // gives "zh" for zh-HK, and the separator then joins the two parts.
            note += std::string(note.empty() ? "" : "; ") + "Cantonese is heard through the model's Chinese";
        }
        return note;
    };
    LanguageAbilities::Register("neural", std::move(e));
}

} // namespace parlivo::platform::speech
