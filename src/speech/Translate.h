#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/Component.h"
#include "platform/speech/SpeechConfig.h"
#include "speech/Recognizer.h"

namespace parlivo::speech {

// Owns the recognition configuration shared by all sessions and the running sessions,
// indexed by the position returned when each was started. Main thread only.
class Translate : public platform::engine::Component {
public:
    std::shared_ptr<platform::speech::SpeechTranslationConfig> config;

    // A session receives the subscribers present when it is created.
    TranslationEvent OnRecognized;
    TranslationEvent OnRecognizing;
    SessionEvent OnSession;

    void Init();
    std::int32_t StartContinuousRecognitionAsyncFromTo(const std::string& from, const std::string& to);
    std::int32_t StartContinuousRecognitionAsyncBilingual(const std::string& first, const std::string& second);
    // recordingSample: where the audio begins in the session's recording (see Recognizer).
    void PushData(int index, const std::vector<std::uint8_t>& data, std::optional<std::int64_t> recordingSample = std::nullopt);
    void PauseRecognize(int index);
    void ResumeRecognize(int index);
    void StopContinuousRecognitionAsync(int index);
    void StopAllContinuousRecognitions();
    // Ends the audio of every session; each then reports what it still had and the end of
    // its stream (a whole file given to a session, as the command-line session does).
    void EndOfInputAll();

    const std::vector<std::shared_ptr<Recognizer>>& Recognizers() const { return _recognizers; }

protected:
    void OnDestroy() override;

private:
    std::int32_t Start(const std::string& from, const std::string& to, bool bilingual);
    Recognizer* At(int index) const;

    std::vector<std::shared_ptr<Recognizer>> _recognizers;
};

} // namespace parlivo::speech
