/*
 * Turns queued sentences into audio samples through the speech service. AddSpeech fills the queue,
 * and the coroutine StartContinueSpeech drains it, joining a run of sentences with equal locale
 * codes into one SSML request and awaiting the synthesizer. The service writes its bytes into a
 * collector guarded by a mutex; once a request completes, the loop takes them, converts them to
 * floats and raises OnSynthesizingAudio. The flags and counters in the component tell the loop,
 * after a wait, whether it was stopped, replaced by a newer loop, paused or outlived by its own
 * coroutine.
 */
#include "speech/Speech.h"

#include <chrono>

#include "data/UserData.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/text/Format.h"
#include "platform/text/Markup.h"

namespace parlivo::speech {

using platform::Log;
using platform::engine::Player;
using platform::text::Format;
namespace ps = platform::speech;

std::uint32_t CustomPushAudioOutputStreamCallback::Write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(_mutex);
    _buffer.insert(_buffer.end(), data.begin(), data.end());
    return std::uint32_t(data.size());
}

void CustomPushAudioOutputStreamCallback::Close() {
    std::lock_guard lock(_mutex);
    _closed = true;
}

// Swapping hands the bytes over without copying them, so a concurrent Write waits for the lock
// only briefly.
std::vector<std::uint8_t> CustomPushAudioOutputStreamCallback::GetAudioData() {
    std::lock_guard lock(_mutex);
    std::vector<std::uint8_t> out;
    out.swap(_buffer);
    return out;
}

Speech::Speech()
    : voiceMap{
          {"zh-CN", "zh-CN-XiaoxiaoNeural"}, {"en-US", "en-US-JennyNeural"},    {"ja-JP", "ja-JP-NanamiNeural"},
          {"es-ES", "es-ES-ElviraNeural"},   {"de-DE", "de-DE-KatjaNeural"},    {"fr-FR", "fr-FR-DeniseNeural"},
          {"it-IT", "it-IT-ElsaNeural"},     {"ru-RU", "ru-RU-SvetlanaNeural"}, {"ko-KR", "ko-KR-SunHiNeural"},
          {"ar-SA", "ar-SA-ZariyahNeural"},  {"zh-TW", "zh-TW-HsiaoChenNeural"}, {"cs-CZ", "cs-CZ-VlastaNeural"},
          {"zh-HK", "zh-HK-HiuGaaiNeural"},  {"nl-NL", "nl-NL-FennaNeural"},    {"id-ID", "id-ID-GadisNeural"},
          {"pt-PT", "pt-PT-RaquelNeural"},
      } {}

// The loop holds its own reference to this flag, so after an await it can learn that the component
// is gone without touching a member.
Speech::~Speech() { *_alive = false; }

void Speech::OnDestroy() {
    StopContineSpeech();
    *_alive = false;
}

void Speech::Init() {
    _speechConfig = ps::SpeechConfig::FromSubscription(data::UserData::SpeechKey(), data::UserData::SpeechRegion());
    _speechConfig->SetSpeechRecognitionLanguage("zh-CN");
    // Raw means samples without a header. StartContinueSpeech decodes the bytes directly as 16-bit
    // mono, so another format here needs a matching change there.
    _speechConfig->SetSpeechSynthesisOutputFormat(ps::SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm);
    _speechConfig->SetSpeechSynthesisVoiceName(DefaultVoice);
}

// Adding a sentence also ends a pause; there is no separate resume call.
void Speech::AddSpeech(SpeechData data) {
    Sentences.push_back(std::move(data));
    _isPause = false;
}

void Speech::PauseSpeech() {
    _isPause = true;
    ++_pauses;
    Sentences.clear();
}

// The loop ends at its next running() check. Moving the member out makes a second call find no
// synthesizer and return early.
void Speech::StopContineSpeech() {
    _isPlaying = false;
    auto synthesizer = std::move(_synthesizer);
    _synthesizer.reset();
    if (!synthesizer) return;
    auto* player = Player::Current();
    if (!player) return;
    // The synthesizer is kept alive by this task until it has stopped.
    player->Spawn(
        [](std::shared_ptr<ps::SpeechSynthesizer> s) -> asio::awaitable<void> { co_await s->StopSpeakingAsync(); }(
            std::move(synthesizer)),
        "stop speaking");
}

// The match is exact: "en-GB" has no entry in the built-in table and gets the default voice, not
// the en-US one.
std::string Speech::VoiceFor(const std::string& locale) const {
    for (auto& [code, voice] : voiceMap) {
        if (code == locale) return voice.empty() ? DefaultVoice : voice;
    }
    return DefaultVoice;
}

std::string Speech::EscapeXml(const std::string& text) { return platform::text::EscapeMarkup(text); }

// The text goes in as it is because it already carries break tags, so the caller must escape the
// spoken parts first. The voice name is escaped here.
std::string Speech::BuildSsml(const std::string& text, const std::string& voice, float rate) {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" +
           EscapeXml(voice) + "'><prosody rate='" + platform::text::ToText(rate) + "%' volume='x-loud'>" + text +
           "</prosody></voice></speak>";
}

asio::awaitable<void> Speech::StartContinueSpeech() {
    auto alive = _alive;
    if (!_speechConfig) Init();
    Log::Info("StartContinueSpeech");
    _isPlaying = true;
    // Starting again raises the number, so with loop 1 still waiting, a new loop 2 makes the older
    // one fail its check and leave.
    const std::uint64_t loop = ++_loops;
    // Sentences queued before the loop begins are discarded.
    Sentences.clear();

    auto collector = std::make_shared<CustomPushAudioOutputStreamCallback>();
    auto stream = ps::AudioOutputStream::CreatePushStream(collector);
    auto audioConfig = ps::AudioConfig::FromStreamOutput(stream);
    auto synthesizer = ps::SpeechSynthesizer::FromConfig(_speechConfig, audioConfig);
    _synthesizer = synthesizer;
    auto& player = Player::Instance();
    // The alive flag must be tested first: the other two operands read members, which no longer
    // exist once the component is destroyed.
    auto running = [&] { return *alive && _isPlaying && _loops == loop; };

    while (running()) {
        if (_bBackground) {
            co_await player.Delay(0.05);
            continue;
        }
        if (Sentences.empty()) {
            co_await player.Delay(0.01);
            continue;
        }
        SpeechData first = std::move(Sentences.front());
        Sentences.pop_front();
        std::string text = EscapeXml(first.Text);
        float rate = first.SpeechRate;
        // Stops at the first other locale to keep the spoken order: en-US, en-US, ja-JP gives one
        // request for the first two, and the third waits for the next round.
        while (!Sentences.empty() && Sentences.front().LanguageType == first.LanguageType) {
            // "Hello|" followed by "World" becomes Hello, a 30 ms break, a 20 ms break, World;
            // without the bar there is just the 20 ms break.
            if (!text.empty() && text.back() == '|') {
                text.pop_back();
                text += "<break time='30ms'/>";
            }
            text += "<break time='20ms'/>" + EscapeXml(Sentences.front().Text);
            // A running average in which later sentences weigh more: rates 1, 2 and 4 give 1.5 and
            // then 2.75.
            rate = (rate + Sentences.front().SpeechRate) * 0.5f;
            Sentences.pop_front();
        }
        const std::string voice = VoiceFor(first.LanguageType);
        const std::string ssml = BuildSsml(text, voice, rate);
        const auto start = std::chrono::steady_clock::now();
        // Remembered for the check after the await. If this is 3 and a pause makes it 4, the
        // result is dropped even though AddSpeech has cleared _isPause meanwhile.
        const std::uint64_t pauses = _pauses;
        _inFlight = true;
        auto result = co_await synthesizer->SpeakSsmlAsync(ssml);
        // Must come before any member is touched, as the component may have been destroyed during
        // the await.
        if (!*alive) co_return;
        _inFlight = false;

        if (result.Reason == ps::ResultReason::Canceled) {
            auto details = ps::SpeechSynthesisCancellationDetails::FromResult(result);
            Log::Warning(Format("CANCELED: Reason={0}", ps::ToString(details.Reason)));
            if (details.Reason == ps::CancellationReason::Error) {
                Log::Warning(Format("CANCELED: ErrorCode={0}", ps::ToString(details.ErrorCode)));
                Log::Warning("CANCELED: ErrorDetails=[" + details.ErrorDetails + "]");
                Log::Warning("CANCELED: Did you update the subscription info?");
            }
        } else if (result.Reason == ps::ResultReason::SynthesizingAudioCompleted) {
            // Taken before the pause check, so the audio of a dropped result does not run into the
            // next one.
            auto bytes = collector->GetAudioData();
            if (!_isPause && pauses == _pauses) {
                std::vector<float> samples(bytes.size() / 2);
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    // Low byte first: 0x00, 0x40 gives 0x4000, which is 16384, or about 0.5 after
                    // the division.
                    auto s = std::int16_t(std::uint16_t(bytes[2 * i]) | std::uint16_t(bytes[2 * i + 1]) << 8);
                    samples[i] = float(s) / 32767.0f;
                }
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                Log::Info("===Time speech duration" + std::to_string(ms.count()));
                OnSynthesizingAudio.Invoke(samples, first.LanguageType);
                // A subscriber may have destroyed the component during the event, so the flag is
                // checked once more.
                if (!*alive) co_return;
            }
        }
        Log::Info("StartContinueSpeech: end");
    }
    stream->Close();
}

} // namespace parlivo::speech
