/*
 * Builds a synthesizer from the shared configuration and turns the engine's callback hooks,
 * BeginSpeak and BeginStop, into calls that can be awaited or that block. The awaitable methods go
 * through AwaitCompletion; the blocking ones wait on a future that the callback fulfils.
 */
#include "platform/speech/SpeechSynthesizer.h"

#include <future>

#include "platform/speech/AwaitThread.h"
#include "platform/speech/SpeechEngine.h"

namespace parlivo::platform::speech {

std::shared_ptr<SpeechSynthesizer> SpeechSynthesizer::FromConfig(const std::shared_ptr<SpeechConfig>& config,
                                                                 const std::shared_ptr<AudioConfig>& audio) {
    SynthesisSettings settings;
    settings.Key = config->SubscriptionKey();
    settings.Region = config->Region();
    settings.VoiceName = config->SpeechSynthesisVoiceName();
    settings.OutputFormat = config->GetSpeechSynthesisOutputFormat();
    // With no audio configuration the engine gets a null output stream.
    auto output = audio ? audio->OutputStream() : nullptr;
    return SpeechEngines::CreateSynthesizer(std::move(settings), std::move(output));
}

SpeechSynthesizer::SpeechSynthesizer(SynthesisSettings settings, std::shared_ptr<PushAudioOutputStream> output)
    : _settings(std::move(settings)), _output(std::move(output)) {}

asio::awaitable<SpeechSynthesisResult> SpeechSynthesizer::SpeakSsmlAsync(std::string ssml) {
    // Named locals rather than temporaries inside the co_await expression: GCC 12
    // destroys some of those temporaries twice.
    auto self = shared_from_this();
    // std::function needs a copyable callable, so the text sits behind a shared pointer; it is
    // moved out when start runs, which makes start good for a single call.
    auto text = std::make_shared<std::string>(std::move(ssml));
    std::function<void(std::function<void(SpeechSynthesisResult)>)> start =
        [self, text](std::function<void(SpeechSynthesisResult)> done) { self->BeginSpeak(std::move(*text), std::move(done)); };
    auto result = co_await AwaitCompletion<SpeechSynthesisResult>(std::move(start));
    co_return result;
}

asio::awaitable<void> SpeechSynthesizer::StopSpeakingAsync() {
    auto self = shared_from_this();
    std::function<void(std::function<void(bool)>)> start = [self](std::function<void(bool)> done) {
        // BeginStop reports no value but AwaitCompletion carries one, so true is just a filler.
        self->BeginStop([done = std::move(done)] { done(true); });
    };
    co_await AwaitCompletion<bool>(std::move(start));
}

SpeechSynthesisResult SpeechSynthesizer::SpeakSsml(std::string ssml) {
    auto promise = std::make_shared<std::promise<SpeechSynthesisResult>>();
    auto future = promise->get_future();
    // The promise is shared because std::promise cannot be copied into a std::function. A second
    // call of done would make set_value throw, and blocking on the thread that must deliver done
    // would never end.
    BeginSpeak(std::move(ssml), [promise](SpeechSynthesisResult result) { promise->set_value(std::move(result)); });
    return future.get();
}

void SpeechSynthesizer::StopSpeaking() {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    BeginStop([promise] { promise->set_value(); });
    future.get();
}

} // namespace parlivo::platform::speech
