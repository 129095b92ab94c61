#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/LanguageData.h"

namespace parlivo::screens {

// What the speech engine that serves a conversation can do with its two languages, asked
// of the engine's own abilities at the moment it is built: build a new one whenever the
// pair, its order or the engine changes.
struct PairCoverage {
    struct Side {
        data::LanguageType language = data::LanguageType::Uninitialized;
        std::string locale;
        bool heard = true;      // its speech is recognised
        bool translated = true; // the other language's speech reaches it translated
    };
    // The engine whose abilities count: the basic offline one while the neural engine's
    // model is not on the device yet.
    std::string engine;
    bool modelMissing = false;  // the neural engine is chosen and its model is not here yet
    bool neuralWouldCover = false;
    Side first, second;

    static PairCoverage For(data::LanguageType first, data::LanguageType second);

    bool Complete() const { return first.heard && first.translated && second.heard && second.translated; }
    // Which side a reader of that language reads; none for a language outside the pair.
    const Side* SideOf(data::LanguageType reader) const;
    // The notice for the reader of one language of the pair, in that reader's language where
    // the interface has a table for it (the interface's language otherwise); empty when the
    // engine covers everything that reader needs.
    std::string Notice(data::LanguageType reader) const;
    // The notice for a room that reads both languages (the meeting), in the interface's
    // language; empty when the engine covers the pair.
    std::string Notice() const;

private:
    std::string Compose(const std::string& readerLocale, const std::vector<const Side*>& unheard,
                        const std::vector<std::pair<const Side*, const Side*>>& untranslated) const;
};

// Texts for the reader of a locale: the interface table in that reader's language where
// there is one, the interface's language otherwise.
struct ReaderText {
    static std::string K(const std::string& locale, const std::string& key);
    // The long name of a language (a LanguageType or a locale code) in the reader's language.
    static std::string LanguageName(const std::string& readerLocale, data::LanguageType language);
    static std::string LanguageNameOfLocale(const std::string& readerLocale, const std::string& locale);
};

} // namespace parlivo::screens
