/*
 * Checks the sample arithmetic behind recording: speech detection, filtering, resampling,
 * normalising, conversion to 16 bits and saving as MP3. Most tests feed short made-up signals
 * whose results can be worked out by hand. The MP3 test goes the whole way round, from samples to
 * a file in the profile's data folder and back through the decoder. The naming test replaces the
 * process-wide clock and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/audio/AudioDecoder.h"
#include "platform/audio/Mp3Encoder.h"
#include "platform/text/DateTime.h"
#include "speech/AudioUtils.h"
#include "speech/DynamicNormalizer.h"
#include "support/TestSupport.h"

using namespace parlivo::speech;
using parlivo::platform::audio::DecodeMp3;
using parlivo::platform::audio::FloatToPcm16;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

// The recent part is 1.25 × 16000 = 20000 samples. In the loud case it has level 0.5 against an
// average of 0.255 over the whole window, so it counts as speech at threshold 1. A steady level is
// equal to its average, not above it, and does not.
TEST(AudioUtils, SimpleVadNeedsMoreThanTheRecentPartAndALouderTail) {
    struct Case {
        const char* what;
        std::vector<float> data;
        float vadThd;
        float freqThd;
        bool expected;
    };
    std::vector<float> loudTail(40000, 0.01f);
    std::fill(loudTail.end() - 20000, loudTail.end(), 0.5f);
    std::vector<float> quietTail(40000, 0.5f);
    std::fill(quietTail.end() - 20000, quietTail.end(), 0.01f);
    std::vector<float> exactly(20000, 0.5f);
    std::fill(exactly.begin(), exactly.begin() + 100, 0.0f);
    // With a threshold below one, a window that is all "recent part" would count as speech:
    // only the length rule turns the window of exactly 1.25 s down.
    Case cases[] = {
        {"exactly 1.25 s, loud tail", exactly, 0.5f, 100.0f, false},
        {"20001 samples of silence", std::vector<float>(20001, 0.0f), 1.0f, 100.0f, false},
        {"louder last 1.25 s", loudTail, 1.0f, 100.0f, true},
        {"quieter last 1.25 s", quietTail, 1.0f, 100.0f, false},
        {"steady level", std::vector<float>(40000, 0.3f), 1.0f, 100.0f, false},
        // The length rule on its own, without the filter: a steady level counts as speech
        // below threshold one, but only with more than the last 1.25 s to compare with.
        {"steady, exactly 1.25 s", std::vector<float>(20000, 0.5f), 0.5f, 0.0f, false},
        {"steady, one sample more", std::vector<float>(20001, 0.5f), 0.5f, 0.0f, true},
    };
    for (auto& c : cases) {
        // SimpleVad gets a copy, so filtering in place cannot change the table of cases.
        auto data = c.data;
        EXPECT_EQ(AudioUtils::SimpleVad(data, 16000, 1.25f, c.vadThd, c.freqThd), c.expected) << c.what;
    }
}

TEST(AudioUtils, HighPassFilterScalesEverySampleAfterTheFirst) {
    std::vector<float> data{0.8f, 0.5f, -0.5f, 1.0f};
    AudioUtils::HighPassFilter(data, 100.0f, 16000);
    const float dt = 1.0f / 16000.0f;
    // The factor is 0.0000625 / (0.0015915 + 0.0000625), about 0.0378. The sample 0.5 becomes
    // about 0.0189, with nothing carried over from its neighbours, and the first sample is left as
    // it was.
    const float a = dt / (1.0f / (2.0f * 3.14159265f * 100.0f) + dt);
    EXPECT_FLOAT_EQ(data[0], 0.8f);
    EXPECT_NEAR(data[1], 0.5f * a, 1e-6);
    EXPECT_NEAR(data[3], 1.0f * a, 1e-6);
    EXPECT_NEAR(a, 0.0378f, 1e-4);
}

TEST(AudioUtils, ChangeSampleRateKeepsDurationAndFirstSample) {
    std::vector<float> src(22050);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0.25f + float(i % 100) / 1000.0f;
    auto out = AudioUtils::ChangeSampleRate(src, 22050, 16000);
    // One second of input stays one second: 22050 samples at 22050 Hz become 16000 at 16000 Hz.
    ASSERT_EQ(out.size(), 16000u);
    EXPECT_EQ(out[0], src[0]);
    // The middle of the output interpolates between neighbours of the input.
    float pos = 8000.0f / 16000.0f * 22050.0f;
    int k = int(pos);
    EXPECT_NEAR(out[8000], src[k] + (src[k + 1] - src[k]) * (pos - float(k)), 1e-6);
    EXPECT_TRUE(AudioUtils::ChangeSampleRate({}, 22050, 16000).empty());
    // 3 samples at 2 Hz to 3 Hz: 4.5 rounds to the even 4.
    EXPECT_EQ(AudioUtils::ChangeSampleRate({0.1f, 0.2f, 0.3f}, 2, 3).size(), 4u);
}

TEST(DynamicNormalizer, RangeFromUpdates) {
    DynamicNormalizer fresh;
    EXPECT_EQ(fresh.Normalize(0.3f), 0.0f) << "before any update the range overflows";
    EXPECT_EQ(fresh.Normalize(-0.7f), 0.0f);

    DynamicNormalizer one;
    one.Update(0.3f);
    // After a single update the smallest and largest values are the same. The width of the range
    // is zero, so every input gives the middle value 0.5 instead of a division by zero.
    for (float v : {-1.0f, 0.0f, 0.3f, 0.9f}) EXPECT_EQ(one.Normalize(v), 0.5f);

    DynamicNormalizer two;
    two.Update(0.3f);
    two.Update(0.6f);
    EXPECT_FLOAT_EQ(two.Normalize(0.3f), 0.0f);
    EXPECT_FLOAT_EQ(two.Normalize(0.6f), 1.0f);
    // The range is now 0.3 to 0.6, so 0.45 gives 0.15 / 0.3 = 0.5.
    EXPECT_FLOAT_EQ(two.Normalize(0.45f), 0.5f);
}

TEST(AudioUtils, SixteenBitConversionClamps) {
    struct Case {
        float in;
        int out;
    } cases[] = {{1.5f, 32767}, {-1.5f, -32768}, {1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {-0.00002f, 0},
                 {0.0f, 0}};
    for (auto& c : cases) EXPECT_EQ(FloatToPcm16(c.in), c.out) << c.in;
    // C++ does not define the conversion of NaN to an integer, so it needs a fixed result of its
    // own.
    EXPECT_EQ(FloatToPcm16(std::nanf("")), 0);
}

TEST(AudioUtils, SaveToMP3WritesADecodableFileWithTheExactSampleCount) {
    LogCapture log;
    PlayerFixture f;
    std::vector<float> samples(16000 * 2 + 123);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(float(i) * 0.05f);
    // A clipped stretch: with wrapping it would come back as a loud negative burst.
    std::fill(samples.begin() + 8000, samples.begin() + 8400, 1.5f);
    auto name = AudioUtils::SaveToMP3(samples, 16000, 1);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{6}-\d{6}-\d{3}\.mp3)"))) << name;
    auto path = f.Profile().DataDir() / name;
    ASSERT_TRUE(std::filesystem::exists(path));
    // The logged input size is in bytes of 16-bit sound, two for each of the 32123 samples, which
    // makes 64246.
    EXPECT_TRUE(log.Has("WavToMP3: input " + std::to_string(samples.size() * 2) + ", output " +
                        std::to_string(std::filesystem::file_size(path))));
    EXPECT_TRUE(log.Has("Saved recording to " + name));

    auto decoded = DecodeMp3(path);
    ASSERT_TRUE(decoded) << decoded.error;
    EXPECT_EQ(decoded.audio->sampleRate, 16000);
    EXPECT_EQ(decoded.audio->channels, 1);
    EXPECT_EQ(decoded.audio->Frames(), samples.size());
    float clippedMean = 0;
    // The average is taken over samples 8100 to 8299, a hundred away from either end of the
    // clipped stretch, so blurring by the codec at the edges does not count.
    for (int i = 8100; i < 8300; ++i) clippedMean += decoded.audio->samples[std::size_t(i)] / 200.0f;
    EXPECT_GT(clippedMean, 0.9f) << "a clipped peak stays at full scale";
}

TEST(AudioUtilsNames, RecordingIsNamedByItsUtcTimeToTheMillisecond) {
    using namespace std::chrono;
    // 2026-12-22 23:05:09.045 UTC
    parlivo::platform::text::WallClock::SetForTests(
        [] { return system_clock::time_point(milliseconds(1797980709045LL)); });
    // Each field is padded to a fixed width: the year has two digits and 45 ms is written as 045.
    // Names therefore sort by time within a century.
    EXPECT_EQ(parlivo::speech::AudioUtils::RecordingFileName(), "261222-230509-045.mp3");
    // The clock is shared by the whole process, so a test run later would otherwise still see the
    // fixed time.
    parlivo::platform::text::WallClock::ResetForTests();
}
