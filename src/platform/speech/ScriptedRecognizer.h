#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "platform/speech/TranslationRecognizer.h"

namespace parlivo::platform::speech {

// The scripted engine plays a JSON script of utterances against the running time of the
// pushed audio (bytes read from the stream / 32000 per second), deterministically:
//
//   {"utterances": [
//      {"offset": 0.2, "language": "en-US", "translations": {"es-ES": "Hola."},
//       "partials": [{"at": 0.6, "text": "hello"}],
//       "final": {"at": 1.2, "text": "Hello."}},
//      {"noMatch": {"at": 2.0}},
//      {"error": {"at": 3.0, "code": 5, "details": "connection lost"}}],
//    "endOfStream": true}
//
// "at" is the audio time in seconds at which an event is raised; "offset" the
// utterance's offset in the stream; "translations" (target code -> text, in the order
// written) may also be given per partial or final. An error cancels the session (a
// replacement recognizer on the same stream continues after it). When the pushed
// stream closes, the events up to its end are raised and then, unless "endOfStream" is
// false, a cancellation with reason EndOfStream.
struct ScriptEvent {
    enum class Kind { Partial, Final, NoMatch, Error };
    Kind kind = Kind::Partial;
    double at = 0;
    std::string text;
    double offset = 0;
    std::string language;
    TranslationList translations;
    int errorCode = 0;
    std::string details;
};

struct SpeechScript {
    std::vector<ScriptEvent> events; // in time order
    bool endOfStream = true;
};

// Reads a script; an Invalid error with the reason when it is malformed.
Result<SpeechScript> ParseSpeechScript(const std::string& text);

// The inline script property (JSON text); it wins over the script file property.
inline constexpr const char* ScriptTextProperty = "ScriptedEngine_Script";

std::shared_ptr<TranslationRecognizer> CreateScriptedRecognizer(RecognitionSettings settings,
                                                                std::shared_ptr<PushAudioInputStream> stream);

} // namespace parlivo::platform::speech
