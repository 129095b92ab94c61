/*
 * Works out what a speech engine can hear and translate for a pair of languages, and words the
 * gaps as a notice. PairCoverage::For picks the engine, asks about both sides through Fill and,
 * where gaps remain, may ask again for the neural engine. The Notice overloads turn the stored
 * flags into lists of gaps, and Compose makes sentences and at most one piece of advice from them.
 * ReaderText supplies wording and language names for the reader. The result is a snapshot that
 * nothing here updates after For returns.
 */
#include "screens/PairCoverage.h"

#include "data/SpeechChoices.h"
#include "data/UserData.h"
#include "platform/speech/LanguageAbilities.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/text/Format.h"
#include "ui/Lang.h"

namespace parlivo::screens {

using data::LanguageType;
namespace ps = platform::speech;

namespace {

// A language with no code gives an empty string, which Fill takes as neither heard nor translated.
std::string LocaleOf(LanguageType t) {
    auto* code = data::Language::LauguageISO().TryGet(t);
    return code ? *code : "";
}

// Heard and translated, for both sides, as one engine's abilities say.
void Fill(const std::string& engine, PairCoverage::Side& a, PairCoverage::Side& b) {
    // The pairs hold pointers, so the flags land in the caller's sides. Translation runs from the
    // other side to this one: with "en" and "ja", the "en" side asks for "ja" into "en".
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        self->heard = !self->locale.empty() && ps::LanguageAbilities::Recognises(engine, self->locale);
        self->translated = !self->locale.empty() && !other->locale.empty() &&
                           ps::LanguageAbilities::Translates(engine, other->locale, self->locale);
    }
}

} // namespace

PairCoverage PairCoverage::For(LanguageType first, LanguageType second) {
    PairCoverage c;
    c.first.language = first;
    c.first.locale = LocaleOf(first);
    c.second.language = second;
    c.second.locale = LocaleOf(second);
    c.engine = ps::SpeechEngines::EngineForRegion(data::UserData::SpeechRegion());
    if (c.engine == "neural" && !data::SpeechChoices::ModelOnDevice(ps::NeuralModels::RecognitionModel())) {
        // Until the download is done the basic offline engine hears the conversation.
        c.modelMissing = true;
        c.engine = "offline";
    }
    Fill(c.engine, c.first, c.second);
    if (!c.Complete() && (c.engine == "offline" || c.modelMissing)) {
        // Copies are filled, so that c keeps the flags of the engine that really serves.
        Side a = c.first, b = c.second;
        Fill("neural", a, b);
        // The neural engine helps when it closes every gap the serving engine leaves.
        c.neuralWouldCover = a.heard && b.heard && a.translated && b.translated;
    }
    return c;
}

// The pointer leads into this object and is valid only as long as it is. If both sides have the
// same language, the first is returned.
const PairCoverage::Side* PairCoverage::SideOf(LanguageType reader) const {
    if (reader == first.language) return &first;
    if (reader == second.language) return &second;
    return nullptr;
}

std::string PairCoverage::Notice(LanguageType reader) const {
    const Side* self = SideOf(reader);
    if (!self) return "";
    const Side& other = self == &first ? second : first;
    // What this reader misses first: the other person's speech, then their own, then the
    // translation of what the other says.
    std::vector<const Side*> unheard;
    for (const Side* side : {&other, self}) {
        if (!side->heard) unheard.push_back(side);
    }
    std::vector<std::pair<const Side*, const Side*>> untranslated;
    // Speech that is not heard has nothing to translate and is already listed, so only heard
    // speech is reported here. A missing translation of the reader's own speech is not listed, as
    // it is the other person who misses it.
    if (other.heard && !self->translated) untranslated.emplace_back(&other, self);
    return Compose(self->locale, unheard, untranslated);
}

std::string PairCoverage::Notice() const {
    std::vector<const Side*> unheard;
    std::vector<std::pair<const Side*, const Side*>> untranslated;
    for (auto [self, other] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
        if (!self->heard) unheard.push_back(self);
        if (other->heard && !self->translated) untranslated.emplace_back(other, self);
    }
    return Compose("", unheard, untranslated);
}

std::string PairCoverage::Compose(const std::string& at, const std::vector<const Side*>& unheard,
                                  const std::vector<std::pair<const Side*, const Side*>>& untranslated) const {
    std::string text;
    // Sentences after a full-width full stop follow without a space, as the language writes them.
    auto add = [&](const std::string& line) {
        // The size test comes first because size() - 3 would wrap around on a shorter text and
        // compare would throw.
        bool spaced = !text.empty() && !(text.size() >= 3 && text.compare(text.size() - 3, 3, "\xE3\x80\x82") == 0);
        text += (spaced ? " " : "") + line;
    };
    for (const Side* side : unheard) {
        add(platform::text::Format(ReaderText::K(at, "{0} speech cannot be recognised with the speech engine in use."),
                                   ReaderText::LanguageName(at, side->language)));
    }
    for (auto [from, to] : untranslated) {
        add(platform::text::Format(ReaderText::K(at, "{0} is not translated into {1} here: it is shown untranslated."),
                                   ReaderText::LanguageName(at, from->language), ReaderText::LanguageName(at, to->language)));
    }
    // No gap for this reader means no advice either, even when neuralWouldCover is true because of
    // a gap on the other side.
    if (text.empty()) return "";
    if (modelMissing && neuralWouldCover) {
        add(ReaderText::K(at, "It will work once the speech model has downloaded."));
    } else if (neuralWouldCover) {
        add(ReaderText::K(at, "Downloading the on-device speech model in Settings would cover it."));
    } else if (engine != "cloud") {
        add(ReaderText::K(at, "The cloud speech engine in Settings covers every language."));
    }
    return text;
}

std::string ReaderText::K(const std::string& locale, const std::string& key) {
    auto table = ui::Lang::ForLocale(locale);
    return table.empty() ? ui::Lang::K(key) : ui::Lang::KIn(table, key);
}

std::string ReaderText::LanguageName(const std::string& readerLocale, LanguageType language) {
    auto* desc = data::Language::LanguageName().TryGet(language);
    if (!desc) return data::ToString(language);
    return K(readerLocale, desc->i18nLongKey);
}

std::string ReaderText::LanguageNameOfLocale(const std::string& readerLocale, const std::string& locale) {
    // Without a hyphen, find gives npos and the whole code is the prefix. The exact pass goes
    // through the whole table before any prefix counts; otherwise an earlier "zh" entry could
    // answer for "zh-TW". With no match at all, the code itself is returned.
    auto prefix = [](const std::string& code) { return code.substr(0, code.find('-')); };
    // The exact code first ("zh-TW" is Traditional Chinese), then the language alone.
    for (bool exact : {true, false}) {
        for (const auto& [type, code] : data::Language::LauguageISO()) {
            if (exact ? code == locale : prefix(code) == prefix(locale)) return LanguageName(readerLocale, type);
        }
    }
    return locale;
}

} // namespace parlivo::screens
