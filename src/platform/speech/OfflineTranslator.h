#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "platform/speech/SpeechResults.h"

namespace parlivo::platform::speech {

class ApertiumPipeline;

// Translates a recognised text into each target with the local apertium pairs: one
// persistent pipeline per direction, or two through a pivot language. Targets in the
// spoken language repeat the text (Chinese in the target's script); a pair with no local model gives an empty
// translation (logged once per process).
class OfflineTranslator {
public:
    // An error with a one-line reason when a pair this app installs is missing (NotFound)
    // or cannot start.
    static Result<std::unique_ptr<OfflineTranslator>> Start(const std::string& spokenLocale,
                                                            const std::vector<std::string>& targets);
    ~OfflineTranslator();

    // Targets whose direction has a local pair (or that repeat the spoken language).
    bool Covers(const std::string& target) const;
    TranslationList TranslateAll(const std::string& text);

private:
    struct Direction {
        std::string target;
        std::unique_ptr<ApertiumPipeline> pipeline; // null: no local pair (or same language)
        std::unique_ptr<ApertiumPipeline> onward;   // the second pair of a chain through a pivot language
        bool sameLanguage = false;
    };
    std::vector<Direction> _directions;
};

// Logs a line once per process for a given key.
void LogOnce(const std::string& key, const std::string& line);

} // namespace parlivo::platform::speech
