#pragma once
#include <memory>

#include "platform/speech/TranslationRecognizer.h"

namespace parlivo::platform::speech {

// The neural recognizer: an energy-based voice detection cuts the pushed 16 kHz PCM into
// utterances; Whisper decodes each one (again about every second while it grows, for the
// partial results, and once at its end for the final one) on an inference thread of its
// own, so reading the stream never waits for the model. With language detection the
// model chooses among the session's candidate languages. Translations come from Whisper's
// own task where the target is English and from the offline translator otherwise. Chinese
// is given in the script of the locale it was heard as (Simplified for zh-CN, Traditional
// for zh-TW and zh-HK).
//
// The model is NeuralEngine_Model of the configuration, else NeuralModels' default. While
// it is not on the device the offline recognizer serves the session and the model
// downloads in the background.
std::shared_ptr<TranslationRecognizer> CreateNeuralRecognizer(RecognitionSettings settings,
                                                              std::shared_ptr<PushAudioInputStream> stream);

// The configuration property naming the neural engine's model (a hub repository or a folder).
inline constexpr const char* NeuralModelProperty = "NeuralEngine_Model";
// How long a partial result may take before it is dropped, in milliseconds (default 1500):
// partials must never hold up a final. Slow builds (sanitizers) give them longer.
inline constexpr const char* NeuralPartialBudgetProperty = "NeuralEngine_PartialBudgetMs";

// Cuts a stream of 16 kHz samples into utterances by their energy against a running
// noise floor. Feed it blocks; it reports where speech began and ended.
class UtteranceCutter {
public:
    struct Settings {
        int FrameSamples = 320;        // 20 ms
        float MinSpeechDb = -50;       // quieter than this is never speech (dBFS)
        float AboveFloorDb = 12;       // speech stands this far above the noise floor
        int StartFrames = 4;           // 80 ms of speech opens an utterance
        int EndFrames = 30;            // 600 ms of silence closes it
        int PreRollFrames = 15;        // 300 ms before the opening frames belong to it
        int TailFrames = 10;           // 200 ms after the last speech belong to it
        int MaxFrames = 1250;          // 25 s: an utterance this long is cut
    };
    struct Event {
        // Pause: the speech has stopped for as long as the tail after it; if it does not
        // resume, the utterance ends at Sample (the End event then follows with the same
        // sample), so its final result can be started early.
        enum Kind { Start, Pause, End } What;
        std::uint64_t Sample; // Start: the first sample of the utterance; Pause, End: one past its last
    };

    UtteranceCutter() : UtteranceCutter(Settings{}) {}
    explicit UtteranceCutter(Settings settings) : _s(settings) {}

    // Events from these samples, in order.
    std::vector<Event> Feed(const float* samples, std::size_t count);
    // Closes an open utterance at the end of the stream.
    std::vector<Event> Finish();
    bool InUtterance() const { return _inUtterance; }
    // One past the last frame of speech in the open utterance.
    std::uint64_t LastSpeechEnd() const { return _lastSpeechEnd; }
    // The silence kept after the last speech.
    std::uint64_t TailSamples() const { return std::uint64_t(_s.TailFrames) * _s.FrameSamples; }
    std::uint64_t SamplesSeen() const { return _position; }

private:
    void Frame(const float* frame, std::vector<Event>& events);

    Settings _s;
    std::vector<float> _pending;
    std::uint64_t _position = 0; // samples framed so far
    float _floorDb = -70;
    bool _floorKnown = false;
    bool _inUtterance = false;
    int _speechRun = 0, _silenceRun = 0, _frames = 0;
    std::uint64_t _start = 0, _lastSpeechEnd = 0;
};

} // namespace parlivo::platform::speech
