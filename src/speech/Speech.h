#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Asio.h"
#include "platform/engine/Component.h"
#include "platform/engine/Event.h"
#include "platform/speech/AudioStreams.h"
#include "platform/speech/SpeechConfig.h"
#include "platform/speech/SpeechSynthesizer.h"

namespace parlivo::speech {

// One sentence to speak. LanguageType holds the locale code ("en-US").
struct SpeechData {
    std::string Text; // may end in "|": a short pause when the next sentence follows
    float SpeechRate = 1;
    std::string LanguageType;
};

// Collects what the synthesizer writes (on its thread) until the loop takes it.
class CustomPushAudioOutputStreamCallback final : public platform::speech::PushAudioOutputStreamCallback {
public:
    std::uint32_t Write(std::span<const std::uint8_t> data) override;
    void Close() override;
    // Everything collected so far; the buffer is emptied.
    std::vector<std::uint8_t> GetAudioData();

private:
    std::mutex _mutex;
    std::vector<std::uint8_t> _buffer;
    bool _closed = false;
};

// Reads translations aloud: a loop takes queued sentences in order, merges neighbours of
// one language into one SSML request for the language's voice, and raises the
// synthesised samples (24 kHz, mono, -1..1) with their locale code.
class Speech : public platform::engine::Component {
public:
    static constexpr const char* DefaultVoice = "zh-CN-XiaoxiaoNeural";

    Speech();
    ~Speech() override;

    void Init();
    // Runs until StopContineSpeech; start it on the main thread (Player::Spawn).
    asio::awaitable<void> StartContinueSpeech();
    void AddSpeech(SpeechData data);
    void PauseSpeech();
    void StopContineSpeech();

    // locale code -> voice name, in table order.
    std::vector<std::pair<std::string, std::string>> voiceMap;
    std::deque<SpeechData> Sentences;
    platform::Event<const std::vector<float>&, const std::string&> OnSynthesizingAudio;

    // The voice for a locale code: its table entry, or the default voice.
    std::string VoiceFor(const std::string& locale) const;
    static std::string BuildSsml(const std::string& text, const std::string& voice, float rate);
    static std::string EscapeXml(const std::string& text);

    bool IsPlaying() const { return _isPlaying; }
    // A request is with the synthesizer, or sentences wait for one.
    bool IsBusy() const { return _inFlight || !Sentences.empty(); }
    bool IsPause() const { return _isPause; }
    bool IsBackground() const { return _bBackground; }

protected:
    void OnApplicationPause(bool paused) override { _bBackground = paused; }
    void OnDestroy() override;

private:
    std::shared_ptr<platform::speech::SpeechConfig> _speechConfig;
    bool _isPlaying = false;
    bool _inFlight = false;
    bool _isPause = false;
    bool _bBackground = false;
    std::shared_ptr<platform::speech::SpeechSynthesizer> _synthesizer;
    // A pause drops the result of a request in flight even when speech was resumed
    // before that request completed.
    std::uint64_t _pauses = 0;
    std::uint64_t _loops = 0; // the running loop's number; an older loop ends
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace parlivo::speech
