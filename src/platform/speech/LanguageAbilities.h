#pragma once
#include <functional>
#include <string>
#include <vector>

namespace parlivo::platform::speech {

// What an engine can do with one language, by locale code ("en-US").
struct LanguageAbility {
    bool recognise = false;
    bool translateFrom = false; // into at least one of the other languages asked about
    bool translateTo = false;   // from at least one of them
    bool speak = false;
};

// Per engine: which languages it recognises and speaks and which directions it translates.
// An engine that registered nothing (a cloud service) is taken to cover every language.
class LanguageAbilities {
public:
    struct Engine {
        std::function<bool(const std::string& locale)> Recognises;
        std::function<bool(const std::string& from, const std::string& to)> Translates;
        std::function<bool(const std::string& locale)> Speaks;
        // What a user should know of a language beyond yes or no ("heard as Chinese").
        std::function<std::string(const std::string& locale)> Note;
        // How a direction is translated, in words ("direct (google-t5/t5-small)", "pivot
        // through English (whisper, google-t5/t5-small)", "none"); empty: not said.
        std::function<std::string(const std::string& from, const std::string& to)> Route;
    };
    // Replaces what an engine of that name said before. Thread-safe.
    static void Register(const std::string& engine, Engine abilities);

    static bool Recognises(const std::string& engine, const std::string& locale);
    static bool Translates(const std::string& engine, const std::string& from, const std::string& to);
    static bool Speaks(const std::string& engine, const std::string& locale);
    static std::string Note(const std::string& engine, const std::string& locale);
    static std::string Route(const std::string& engine, const std::string& from, const std::string& to);
    // One language against the others it would be paired with.
    static LanguageAbility For(const std::string& engine, const std::string& locale, const std::vector<std::string>& others);
};

// The offline engine's facts: pocketsphinx's English model, the installed apertium pairs,
// espeak-ng's voices. Registered on first use.
void RegisterOfflineAbilities();

// The neural engine's facts: the languages of its recognition model (on the device, or
// those of the multilingual checkpoints before it is), translation into English by the
// model itself and the offline pairs otherwise, espeak-ng's voices.
void RegisterNeuralAbilities();

} // namespace parlivo::platform::speech
