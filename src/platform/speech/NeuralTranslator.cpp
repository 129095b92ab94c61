/*
 * Turns recognized text into each target language by first choosing a route for the language pair,
 * then running it sentence by sentence. The route choice prefers a text model, then Whisper's own
 * English when the source is speech, then a pivot through English, and last the offline pairs.
 * TranslateAll serves all targets of a session and can reuse the recognizer's English; Translate
 * serves one pair. An empty string means "no translation" throughout, and callers use it to try
 * the next way. The sentence cache and the offline translators change during translation without a
 * lock here, so calls on one object must not overlap.
 */
#include "platform/speech/NeuralTranslator.h"

#include <cctype>
#include <set>

#include "platform/engine/Log.h"
#include "platform/neural/TranslationModel.h"
#include "platform/speech/ApertiumPipeline.h"
#include "platform/speech/OfflineTranslator.h"
#include "platform/text/ChineseScript.h"

namespace parlivo::platform::speech {
namespace {

// "zh-TW" gives "zh"; without a hyphen find returns npos and the whole string comes back, so plain
// "en" works as well.
std::string LanguageOf(const std::string& locale) { return locale.substr(0, locale.find('-')); }

// A pivot counts only with both of its halves, hence exactly two modes.
bool ApertiumServes(const std::string& from, const std::string& to) {
    return !ApertiumPipeline::ModeFor(from, to).empty() || ApertiumPipeline::PivotModesFor(from, to).size() == 2;
}

// Scripts written without spaces between sentences.
bool Unspaced(const std::string& locale) {
    auto l = LanguageOf(locale);
    return l == "zh" || l == "ja";
}

// Counted in sentences, not bytes.
constexpr std::size_t CacheLimit = 512;

// Whether the word before a final period is an abbreviation ("Mr.", "Dr.", "e.g.") or an
// initial ("J."), after which a sentence goes on.
bool Abbreviation(const std::string& upToPeriod) {
    // The search starts at the character before the period and does not stop at inner periods:
    // "Ask Dr." gives "Dr", and "e.g." gives "e.g", which is how the set spells them.
    auto start = upToPeriod.find_last_of(" \t\n(\"", upToPeriod.size() - 2);
    std::string word = upToPeriod.substr(start == std::string::npos ? 0 : start + 1);
    word.pop_back();
    if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) return true;
    static const std::set<std::string> known{"Mr", "Mrs", "Ms", "Dr", "Prof", "St", "Sr", "Jr", "vs", "etc", "e.g",
                                             "i.e", "No", "Sra", "Srta", "Hr", "Fr", "Nr", "bzw", "z.B", "usw", "Mme",
                                             "Mlle", "M", "Sig", "Dott", "ca", "approx"};
    return known.count(word) > 0;
}

// A lowercase letter opens the next word: the period did not end a sentence ("3 p.m. today").
bool FollowedByLowercase(const std::string& text, std::size_t from) {
    // The cast matters: passing a negative char to islower is undefined, and UTF-8 bytes above
    // 0x7F are negative where char is signed.
    auto next = text.find_first_not_of(" \t\n", from);
    return next != std::string::npos && std::islower(static_cast<unsigned char>(text[next]));
}

} // namespace

// The legs appear in the order they run, so an offline pair reads "direct (apertium)".
std::string TranslationRoute::Describe() const {
    std::string legs;
    for (auto& leg : Legs) legs += (legs.empty() ? "" : ", ") + leg;
    switch (Kind) {
    case Kind::Same: return "same language";
    case Kind::Script: return "script conversion (" + legs + ")";
    case Kind::Direct: return "direct (" + legs + ")";
    case Kind::Pivot: return "pivot through English (" + legs + ")";
    case Kind::None: break;
    }
    return "none";
}

// The order of the tests is the order of preference. With reachable set, a model that still has to
// be downloaded counts too and can win over Whisper or an offline pair that is already here;
// OnDevice tells the caller whether the chosen route can run now.
TranslationRoute NeuralTranslator::RouteFor(const std::string& from, const std::string& to, bool speech, bool reachable) {
    TranslationRoute route;
    // Must come before the language comparison: zh-CN and zh-TW are both "zh" and would otherwise
    // be reported as the same language.
    if (text::ChineseScript::DifferentScripts(from, to)) {
        route.Kind = TranslationRoute::Kind::Script;
        route.Legs = {"opencc"};
        route.OnDevice = true;
        return route;
    }
    if (LanguageOf(from) == LanguageOf(to)) {
        route.Kind = TranslationRoute::Kind::Same;
        route.OnDevice = true;
        return route;
    }
    auto model = [&](const std::string& a, const std::string& b) -> std::optional<TranslationModels::Candidate> {
        if (auto here = TranslationModels::OnDevice(a, b)) return here;
        if (reachable) return TranslationModels::Reachable(a, b);
        return std::nullopt;
    };
    // Looked up again because a candidate found through Reachable may not be downloaded yet.
    auto onDevice = [](const TranslationModels::Candidate& c) { return TranslationModels::OnDevice(c.From, c.To).has_value(); };
    if (auto direct = model(from, to)) {
        route.Kind = TranslationRoute::Kind::Direct;
        route.Legs = {direct->Repo};
        route.OnDevice = onDevice(*direct);
        return route;
    }
    const bool fromEnglish = LanguageOf(from) == "en", toEnglish = LanguageOf(to) == "en";
    if (speech && toEnglish) {
        route.Kind = TranslationRoute::Kind::Direct;
        route.Legs = {"whisper"};
        route.OnDevice = true;
        return route;
    }
    // Through English: the first leg by a model or the recognizer, else by an offline
    // pair when no offline pair serves the direction itself.
    auto pivot = [&](const std::string& first, bool firstHere) {
        // The second leg is always a text model out of English. Without one the route is left
        // untouched, so the next choice can still fill it.
        auto second = model("en", to);
        if (!second) return false;
        route.Kind = TranslationRoute::Kind::Pivot;
        route.Legs = {first, second->Repo};
        route.OnDevice = firstHere && onDevice(*second);
        return true;
    };
    if (!fromEnglish && !toEnglish) {
        // When this model exists but the pivot fails, Whisper is not tried: the missing leg out of
        // English would fail it in the same way.
        if (auto m = model(from, "en")) {
            if (pivot(m->Repo, onDevice(*m))) return route;
        } else if (speech && pivot("whisper", true)) {
            return route;
        }
    }
    const bool offlineDirect = !ApertiumPipeline::ModeFor(from, to).empty();
    if (!offlineDirect && !fromEnglish && !toEnglish && !ApertiumPipeline::ModeFor(from, "en").empty() &&
        pivot("apertium", true)) {
        return route;
    }
    if (ApertiumServes(from, to)) {
        route.Kind = offlineDirect ? TranslationRoute::Kind::Direct : TranslationRoute::Kind::Pivot;
        // One leg even for a pivot, since the offline side runs both halves itself.
        // TranslateDirection relies on this to tell it from an offline first leg followed by a
        // model, which has two.
        route.Legs = {"apertium"};
        route.OnDevice = true;
    }
    return route;
}

// Splits text into trimmed sentences, dropping blank ones. "Hi. Dr. Lee left." gives "Hi." and
// "Dr. Lee left.".
std::vector<std::string> NeuralTranslator::Sentences(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    auto flush = [&] {
        auto begin = current.find_first_not_of(" \t\n");
        if (begin != std::string::npos) out.push_back(current.substr(begin, current.find_last_not_of(" \t\n") + 1 - begin));
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        current += c;
        bool ascii = c == '.' || c == '!' || c == '?';
        // Needing a space, newline or the end after the mark keeps "3.5" whole and cuts "What?!"
        // once, after the last mark.
        if (ascii && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n') &&
            !(c == '.' && Abbreviation(current)) && !FollowedByLowercase(text, i + 1)) {
            flush();
            continue;
        }
        // 。！？ (U+3002, U+FF01, U+FF1F) and ؟ (U+061F) end a sentence wherever they stand.
        for (std::string_view mark : {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xD8\x9F"}) {
            // The loop goes byte by byte, so a mark matches only once its last byte is appended;
            // the cut never falls inside a character.
            if (current.ends_with(mark)) {
                flush();
                break;
            }
        }
    }
    // Text without a closing mark, or ending in an abbreviation, becomes the last sentence.
    flush();
    return out;
}

NeuralTranslator::NeuralTranslator(std::string spokenLocale, std::vector<std::string> targets, Options options)
    : _spoken(std::move(spokenLocale)), _targets(std::move(targets)), _options(options) {}

NeuralTranslator::NeuralTranslator(std::string spokenLocale, std::vector<std::string> targets)
    : NeuralTranslator(std::move(spokenLocale), std::move(targets), Options{}) {}

NeuralTranslator::~NeuralTranslator() = default;

// Translates one sentence with a model that is on the device, through the cache. As a growing
// partial repeats its finished sentences, each costs one model run, and the final mostly pays for
// the last one.
std::string NeuralTranslator::ModelTranslate(const std::string& text, const std::string& from, const std::string& to) {
    // The source is reduced to its language but the target keeps its locale, as in "de>en-US"
    // before the newline, so results for zh-CN and zh-TW stay apart.
    auto key = LanguageOf(from) + ">" + to + "\n" + text;
    if (auto it = _cache.find(key); it != _cache.end()) return it->second;
    auto candidate = TranslationModels::OnDevice(from, to);
    if (!candidate) return {};
    auto model = TranslationModels::Load(*candidate);
    if (!model) {
        LogOnce("translation-load:" + candidate->Repo, "== translation: " + model.error().text);
        return {};
    }
    neural::TranslateOptions options;
    options.Beam = _options.Beam;
    options.Cancel = _options.Cancel;
    auto result = (*model)->Translate(text, from, to, options);
    // Returned before the cache is written: a cancelled run stored here would be served as the
    // sentence's translation from then on.
    if (result.Cancelled) return {};
    if (_cache.size() >= CacheLimit) _cache.clear();
    _cache[key] = result.Text;
    return result.Text;
}

std::string NeuralTranslator::Sentencewise(const std::string& text, const std::string& from, const std::string& to,
                                           bool final) {
    // Sentences that yield nothing are skipped, so the result is empty only when none could be
    // translated.
    auto sentences = Sentences(text);
    // The last sentence of a partial result may still change: it waits for the final.
    if (!final && !sentences.empty()) sentences.pop_back();
    std::string out;
    for (auto& sentence : sentences) {
        auto translated = ModelTranslate(sentence, from, to);
        if (translated.empty()) continue;
        if (!out.empty() && !Unspaced(to)) out += ' ';
        out += translated;
    }
    return out;
}

// Translates from the spoken locale, whatever the caller's source, so the text must be in that
// language.
std::string NeuralTranslator::Offline(const std::string& text, const std::string& to) {
    if (!_options.OfflineFallback) return {};
    auto it = _offline.find(to);
    if (it == _offline.end()) {
        auto translator = OfflineTranslator::Start(_spoken, {to});
        if (!translator) LogOnce("neural-pair:" + _spoken + ">" + to, "== translation: " + translator.error().text);
        // A failed start is stored as null, so later calls return empty at once instead of
        // starting it again for every partial.
        it = _offline.emplace(to, translator ? *std::move(translator) : nullptr).first;
    }
    if (!it->second || !it->second->Covers(to)) return {};
    // The translator was started for this single target, so the first entry is the one wanted.
    return it->second->TranslateAll(text).front().second;
}

std::string NeuralTranslator::Translate(const std::string& text, const std::string& from, const std::string& to, bool final) {
    return text::ChineseScript::ForLocale(TranslateDirection(text, from, to, final), to);
}

// A translation in whatever script its model wrote; the callers put it into the target's.
std::string NeuralTranslator::TranslateDirection(const std::string& text, const std::string& from, const std::string& to,
                                                 bool final) {
    // Also catches pairs that differ only in script; the callers' ForLocale converts those, which
    // is why the Script case below has nothing to do.
    if (LanguageOf(from) == LanguageOf(to)) return text;
    // Asks for what can run now on text alone: with speech false, "whisper" cannot appear as a
    // leg.
    auto route = RouteFor(from, to, false, false);
    if (_options.FetchMissing && (!route.OnDevice || route.Kind == TranslationRoute::Kind::None ||
                                  (route.Legs.size() == 1 && route.Legs[0] == "apertium"))) {
        // A better route needs a download: start it, and serve with what is here meanwhile.
        auto reachable = RouteFor(from, to, false, true);
        if (reachable.Kind == TranslationRoute::Kind::Direct) {
            TranslationModels::StartFetch(from, to);
        } else if (reachable.Kind == TranslationRoute::Kind::Pivot && reachable.Legs.size() == 2) {
            // One leg at a time: the one into English first, the one out of it on a later call
            // once the first is here.
            if (!TranslationModels::OnDevice(from, "en")) TranslationModels::StartFetch(from, "en");
            else TranslationModels::StartFetch("en", to);
        }
    }
    switch (route.Kind) {
    case TranslationRoute::Kind::Direct:
    case TranslationRoute::Kind::Pivot:
        // Checked before the kind, because a lone offline leg may be marked Direct or Pivot.
        if (route.Legs.size() == 1 && route.Legs[0] == "apertium") return Offline(text, to); // cheap enough for partials
        if (route.Kind == TranslationRoute::Kind::Direct) return Sentencewise(text, from, to, final);
        {
            std::string english;
            if (route.Legs[0] == "apertium") {
                if (!final) return {}; // the second leg waits for the final
                english = Offline(text, "en-US");
            } else {
                english = Sentencewise(text, from, "en", final);
            }
            // Passed as final because the first leg already dropped the unfinished sentence. For a
            // partial "A. B. C" the English holds A and B; passing false would lose B too.
            return english.empty() ? std::string() : Sentencewise(english, "en", to, true);
        }
    case TranslationRoute::Kind::Same:
    case TranslationRoute::Kind::Script:
    case TranslationRoute::Kind::None: break;
    }
    return {};
}

// Gives one entry per target, in their order, even when its translation is empty. The english
// argument is the recognizer's own English for the same speech and may be null.
TranslationList NeuralTranslator::TranslateAll(const std::string& text, bool final, const std::string* english) {
    TranslationList list;
    for (auto& target : _targets) {
        std::string translation;
        if (LanguageOf(target) == LanguageOf(_spoken)) {
            translation = text;
        } else if (english && !english->empty() && LanguageOf(target) == "en" &&
                   !TranslationModels::OnDevice(_spoken, "en")) {
            translation = *english; // no text model for it: the speech's own English
        } else {
            translation = TranslateDirection(text, _spoken, target, final);
            if (translation.empty() && english && !english->empty() && LanguageOf(target) != "en") {
                // No direct or text pivot here: the speech's English is the first leg.
                translation = Sentencewise(*english, "en", target, true);
                // Reached when the English pivot gave nothing either; partials go without rather
                // than try this last resort.
                if (translation.empty() && final) translation = Offline(text, target);
            }
        }
        list.emplace_back(target, text::ChineseScript::ForLocale(translation, target));
    }
    return list;
}

} // namespace parlivo::platform::speech
