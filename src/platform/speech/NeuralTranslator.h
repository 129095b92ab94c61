#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/speech/SpeechResults.h"
#include "platform/speech/TranslationModels.h"

namespace parlivo::platform::speech {

class OfflineTranslator;

// How a direction is translated, for coverage and for the translator itself.
struct TranslationRoute {
    // Script: two Chinese locales written in different scripts (zh-CN and zh-TW), whose
    // translation is the text converted into the target's script.
    enum class Kind { Same, Script, Direct, Pivot, None };
    Kind Kind = Kind::None;
    // The engines of its legs: a model repository, "apertium", "opencc" (the script
    // conversion), or "whisper" (the recognition model's own translation of speech into
    // English).
    std::vector<std::string> Legs;
    bool OnDevice = false; // every leg is here now (else its models download on first use)
    std::string Describe() const; // "direct (Helsinki-NLP/opus-mt-en-de)", "pivot (whisper, google-t5/t5-small)", "none"
};

// The neural engine's text translation for one session: each target through a model on
// the device, directly or through English, else the offline pairs. Sentences are
// translated once: a partial result translates only its sentences that are complete and
// followed by more speech, and the final reuses them. Whatever gives a translation into a
// Chinese locale, the text reaches the caller in that locale's script.
class NeuralTranslator {
public:
    struct Options {
        int Beam = 1;
        bool FetchMissing = true;  // start downloading a missing model in the background
        bool OfflineFallback = true;
        const std::atomic<bool>* Cancel = nullptr;
    };
    NeuralTranslator(std::string spokenLocale, std::vector<std::string> targets, Options options);
    NeuralTranslator(std::string spokenLocale, std::vector<std::string> targets);
    ~NeuralTranslator();

    // english: the speech's own translation into English where the recognizer made one;
    // it serves the English target and the first leg of a pivot.
    TranslationList TranslateAll(const std::string& text, bool final, const std::string* english = nullptr);
    // One direction, sentence by sentence; empty when no route serves it.
    std::string Translate(const std::string& text, const std::string& from, const std::string& to, bool final);

    // The route a direction takes with what is on the device now (speech: whether the
    // recognizer's English may serve as the first leg), or would take once its models are
    // fetched when reachable is set.
    static TranslationRoute RouteFor(const std::string& from, const std::string& to, bool speech, bool reachable);

    // Splits text after sentence-ending punctuation (., !, ?, 。, ！, ？, and the like).
    static std::vector<std::string> Sentences(const std::string& text);

private:
    std::string TranslateDirection(const std::string& text, const std::string& from, const std::string& to, bool final);
    std::string ModelTranslate(const std::string& text, const std::string& from, const std::string& to);
    std::string Sentencewise(const std::string& text, const std::string& from, const std::string& to, bool final);
    std::string Offline(const std::string& text, const std::string& to);

    std::string _spoken;
    std::vector<std::string> _targets;
    Options _options;
    std::map<std::string, std::string> _cache; // "from>to\ntext" → translation
    std::map<std::string, std::unique_ptr<OfflineTranslator>> _offline; // by target; null: none serves it
};

} // namespace parlivo::platform::speech
