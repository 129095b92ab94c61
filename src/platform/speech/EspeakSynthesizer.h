#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "platform/speech/SpeechSynthesizer.h"

namespace parlivo::platform::speech {

// The offline synthesizer: espeak-ng renders the SSML (prosody and breaks) with the
// voice for the locale of the SSML's voice name; its 22050 Hz output is resampled with
// libsamplerate to the configured format. espeak-ng keeps global state, so every
// synthesizer shares one worker thread and requests run one after another.
std::shared_ptr<SpeechSynthesizer> CreateEspeakSynthesizer(SynthesisSettings settings,
                                                           std::shared_ptr<PushAudioOutputStream> output);

// The espeak-ng voice for a locale code ("zh-CN" -> "cmn-latn-pinyin").
std::string EspeakVoiceForLocale(const std::string& locale);

// Turns a service SSML document into one espeak-ng reads as meant: voice elements and
// xml:lang attributes are removed (they would switch the language away from the chosen
// voice), an unsigned prosody rate percentage is read as a relative change ("1%" is 1 %
// faster, not 1 % of the normal rate). Gives the voice name of the first voice element
// (or ""). An Invalid error with the parser's reason when the document is not well-formed XML.
struct PreparedSsml {
    std::string Ssml;
    std::string VoiceName;
};
Result<PreparedSsml> PrepareSsmlForEspeak(const std::string& ssml);

} // namespace parlivo::platform::speech
