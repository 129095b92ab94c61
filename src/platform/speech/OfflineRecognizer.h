#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "platform/speech/TranslationRecognizer.h"

namespace parlivo::platform::speech {

// The offline recognizer: pocketsphinx decodes the pushed 16 kHz PCM, its speech
// detection cuts utterances, partial hypotheses are reported while one runs and the
// final one at its end; apertium translates into every target through one persistent
// pipeline per direction. Only English has a local model; other spoken languages are
// recognised with it (logged once per language).
std::shared_ptr<TranslationRecognizer> CreateOfflineRecognizer(RecognitionSettings settings,
                                                               std::shared_ptr<PushAudioInputStream> stream);

// The pocketsphinx model folder (PARLIVO_POCKETSPHINX_MODEL overrides it).
std::filesystem::path PocketsphinxModelFolder();

// The locale the offline engine recognises for a session: the recognition language, or
// with detection the first candidate that has a local model (else the first candidate).
std::string OfflineRecognitionLocale(const RecognitionSettings& settings);

} // namespace parlivo::platform::speech
