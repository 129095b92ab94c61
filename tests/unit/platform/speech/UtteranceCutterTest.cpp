#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/speech/NeuralRecognizer.h"

namespace speech = parlivo::platform::speech;

namespace {

// Faint noise with bursts of a loud voiced sound at the given seconds.
std::vector<float> Signal(double seconds, const std::vector<std::pair<double, double>>& bursts) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.001f); // about -60 dBFS
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = i / 16000.0;
        out[i] = noise(random);
        for (auto [from, to] : bursts) {
            if (t >= from && t < to) out[i] += 0.2f * std::sin(2 * M_PI * 220 * t) * (1 + 0.5f * std::sin(2 * M_PI * 4 * t));
        }
    }
    return out;
}

// Starts and ends; every end that closes a silence must have been announced by a pause at
// the same sample.
std::vector<speech::UtteranceCutter::Event> Cut(const std::vector<float>& audio, std::size_t block = 1600,
                                                std::vector<std::uint64_t>* pauses = nullptr) {
    using E = speech::UtteranceCutter::Event;
    speech::UtteranceCutter cutter;
    std::vector<E> events;
    std::vector<std::uint64_t> paused;
    auto take = [&](const std::vector<E>& batch) {
        for (auto& e : batch) {
            if (e.What == E::Pause) paused.push_back(e.Sample);
            else events.push_back(e);
        }
    };
    for (std::size_t at = 0; at < audio.size(); at += block) take(cutter.Feed(audio.data() + at, std::min(block, audio.size() - at)));
    take(cutter.Finish());
    if (pauses) *pauses = paused;
    return events;
}

} // namespace

TEST(UtteranceCutter, CutsAtPausesWithPreRollAndTail) {
    using E = speech::UtteranceCutter::Event;
    // Two phrases 1.5 s apart; a click of 40 ms between them is not speech.
    auto audio = Signal(6.0, {{0.5, 2.0}, {2.7, 2.74}, {3.5, 5.0}});
    for (std::size_t block : {160u, 1600u, 4099u}) {
        std::vector<std::uint64_t> pauses;
        auto events = Cut(audio, block, &pauses);
        ASSERT_EQ(events.size(), 4u) << "block " << block;
        // Each utterance paused where it then ended, 400 ms before the end was certain.
        ASSERT_EQ(pauses.size(), 2u);
        EXPECT_EQ(pauses[0], events[1].Sample);
        EXPECT_EQ(pauses[1], events[3].Sample);
        EXPECT_EQ(events[0].What, E::Start);
        EXPECT_EQ(events[1].What, E::End);
        // Starts come 300 ms early, ends 200 ms after the last speech: nothing is clipped.
        EXPECT_NEAR(events[0].Sample / 16000.0, 0.2, 0.05);
        EXPECT_NEAR(events[1].Sample / 16000.0, 2.2, 0.05);
        EXPECT_NEAR(events[2].Sample / 16000.0, 3.2, 0.05);
        EXPECT_NEAR(events[3].Sample / 16000.0, 5.2, 0.05);
    }
}

TEST(UtteranceCutter, SilenceAloneGivesNothingAndTheStreamEndClosesAnUtterance) {
    EXPECT_TRUE(Cut(Signal(3.0, {})).empty());
    std::vector<float> digitalSilence(32000, 0.0f);
    EXPECT_TRUE(Cut(digitalSilence).empty());
    auto events = Cut(Signal(2.0, {{1.0, 2.0}}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Sample, 32000u); // closed where the stream ended
}

TEST(UtteranceCutter, AnUnbrokenMonologueIsCutBeforeTheModelsWindow) {
    auto events = Cut(Signal(60.0, {{0.5, 60.0}}));
    ASSERT_GE(events.size(), 4u);
    for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
        double length = (events[i + 1].Sample - events[i].Sample) / 16000.0;
        EXPECT_LE(length, 25.5) << "utterance " << i / 2;
    }
}
