#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/Asio.h"
#include "platform/speech/AudioStreams.h"
#include "platform/speech/SpeechConfig.h"
#include "platform/speech/SpeechResults.h"

namespace parlivo::platform::speech {

struct SynthesisSettings {
    std::string Key;
    std::string Region;
    std::string VoiceName; // default voice when the SSML names none the engine knows
    SpeechSynthesisOutputFormat OutputFormat = SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm;
};

// SSML synthesis into a push output stream. The engine writes PCM of the configured
// format into the stream on its own thread while a request runs; SpeakSsmlAsync resumes
// on the caller's executor once the request has completed or was canceled.
class SpeechSynthesizer : public std::enable_shared_from_this<SpeechSynthesizer> {
public:
    // The engine is chosen from the configuration's region (SpeechEngine.h). An engine
    // that is not available still gives a synthesizer whose requests are canceled with an
    // error saying what is missing.
    static std::shared_ptr<SpeechSynthesizer> FromConfig(const std::shared_ptr<SpeechConfig>& config,
                                                         const std::shared_ptr<AudioConfig>& audio);
    virtual ~SpeechSynthesizer() = default;
    SpeechSynthesizer(const SpeechSynthesizer&) = delete;
    SpeechSynthesizer& operator=(const SpeechSynthesizer&) = delete;

    // Reason is SynthesizingAudioCompleted or Canceled (details through
    // SpeechSynthesisCancellationDetails::FromResult). Requests run one after another.
    asio::awaitable<SpeechSynthesisResult> SpeakSsmlAsync(std::string ssml);
    // Cancels the running and queued requests (they complete as canceled by the user).
    asio::awaitable<void> StopSpeakingAsync();

    // The same, waiting on the calling thread (tools and benchmarks without an executor).
    SpeechSynthesisResult SpeakSsml(std::string ssml);
    void StopSpeaking();

    const SynthesisSettings& Settings() const { return _settings; }
    const std::shared_ptr<PushAudioOutputStream>& Output() const { return _output; }

protected:
    SpeechSynthesizer(SynthesisSettings settings, std::shared_ptr<PushAudioOutputStream> output);

    // Engine hooks: done is called exactly once, on any thread.
    virtual void BeginSpeak(std::string ssml, std::function<void(SpeechSynthesisResult)> done) = 0;
    virtual void BeginStop(std::function<void()> done) = 0;

private:
    SynthesisSettings _settings;
    std::shared_ptr<PushAudioOutputStream> _output;
};

} // namespace parlivo::platform::speech
