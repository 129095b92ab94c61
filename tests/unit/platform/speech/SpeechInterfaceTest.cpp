/*
 * Checks the parts of the speech interface that work without a recognition model: the config's
 * targets and properties, the push stream, the choice of engine, and how an engine that cannot
 * start reports it. Local-only mode, the override and the user's pick are set through static calls
 * and outlast a test, so the tests that change them put them back for those that follow. Failures
 * are expected as canceled events or results, which the last two tests wait for with a time limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/speech/SpeechEngine.h"

using namespace parlivo::platform::speech;

// Adding es-ES again neither repeats nor moves it, and removing fr-FR, which was not added,
// changes nothing. A property set by its enum value can be read by its name, and an unknown name
// gives an empty text.
TEST(SpeechConfig, TargetsKeepOrderWithoutDuplicates) {
    auto config = SpeechTranslationConfig::FromSubscription("key", "offline");
    config->AddTargetLanguage("es-ES");
    config->AddTargetLanguage("en-US");
    config->AddTargetLanguage("es-ES");
    EXPECT_EQ(config->TargetLanguages(), (std::vector<std::string>{"es-ES", "en-US"}));
    config->RemoveTargetLanguage("es-ES");
    config->RemoveTargetLanguage("fr-FR");
    EXPECT_EQ(config->TargetLanguages(), (std::vector<std::string>{"en-US"}));
    config->SetProperty(PropertyId::SpeechServiceResponse_ProfanityOption, "raw");
    EXPECT_EQ(config->GetProperty("SpeechServiceResponse_ProfanityOption"), "raw");
    EXPECT_EQ(config->GetProperty("absent"), "");
}

// Five bytes through a buffer of three arrive as 3 and then 2. Closing keeps the unread bytes
// available, so the end is reported once they are drained, and the write after the close does not
// raise BytesWritten.
TEST(PushAudioInputStream, ReadsWhatWasWrittenThenEnds) {
    auto stream = AudioInputStream::CreatePushStream();
    std::uint8_t data[] = {1, 2, 3, 4, 5};
    stream->Write(data, 5);
    std::uint8_t buffer[3];
    auto first = stream->Read(buffer, std::chrono::milliseconds(10));
    EXPECT_EQ(first.bytes, 3u);
    EXPECT_FALSE(first.endOfStream);
    stream->Close();
    stream->Write(data, 5); // dropped: closed
    auto second = stream->Read(buffer, std::chrono::milliseconds(10));
    EXPECT_EQ(second.bytes, 2u);
    // The second read fills the buffer from its start with 4 and 5, so the last byte written sits
    // at index 1.
    EXPECT_EQ(buffer[1], 5);
    auto third = stream->Read(buffer, std::chrono::milliseconds(10));
    EXPECT_TRUE(third.endOfStream);
    EXPECT_EQ(stream->BytesWritten(), 5u);
}

TEST(SpeechEngines, RegionChoosesTheEngineAndLocalOnlyKeepsItOffline) {
    EXPECT_EQ(SpeechEngines::EngineForRegion("offline"), "offline");
    EXPECT_EQ(SpeechEngines::EngineForRegion("eastus"), "cloud");
    SpeechEngines::SetLocalOnly(true);
    // Local-only mode replaces just the cloud: eastus turns into offline, while the scripted
    // engine, which is local already, stays as it is.
    EXPECT_EQ(SpeechEngines::EngineForRegion("eastus"), "offline");
    EXPECT_EQ(SpeechEngines::EngineForRegion("scripted"), "scripted");
    SpeechEngines::SetLocalOnly(false);
    EXPECT_EQ(SpeechEngines::EngineForRegion("eastus"), "cloud");
}

// The order is option, then pick, then region. In the last row the option offline beats both the
// pick neural and the cloud region eastus.
TEST(SpeechEngines, TheUsersPickWinsOverTheRegionAndTheOptionOverBoth) {
    struct Case {
        const char* option;
        const char* pick;
        const char* region;
        const char* engine;
    };
    const Case cases[] = {
        {"", "", "neural", "neural"},
        {"", "offline", "neural", "offline"},   // picked in Settings
        {"", "neural", "eastus", "neural"},     // a local pick over a cloud region
        {"", "cloud", "eastus", "cloud"},
        {"", "cloud", "neural", "neural"},      // no cloud region to reach: the region's engine
        {"", "cloud", "", "cloud"},             // nothing better known: the cloud says why it cannot start
        {"offline", "neural", "eastus", "offline"},
    };
    for (const auto& c : cases) {
        SpeechEngines::SetOverride(c.option);
        SpeechEngines::SetUserChoice(c.pick);
        // EXPECT lets the loop go on after a mismatch, so the settings below it are still put
        // back.
        EXPECT_EQ(SpeechEngines::EngineForRegion(c.region), c.engine) << c.option << "/" << c.pick << "/" << c.region;
    }
    SpeechEngines::SetOverride("");
    SpeechEngines::SetUserChoice("");
}

TEST(SpeechEngines, CloudRegionWithoutKeyIsReportedUnavailable) {
    EXPECT_EQ(SpeechEngines::EngineForRegion("westeurope"), "cloud");
    auto config = SpeechTranslationConfig::FromSubscription("", "westeurope");
    config->SetSpeechRecognitionLanguage("en-US");
    auto stream = AudioInputStream::CreatePushStream();
    auto recognizer = TranslationRecognizer::FromConfig(config, AudioConfig::FromStreamInput(stream));

    std::mutex mutex;
    std::condition_variable cv;
    std::optional<TranslationRecognitionCanceledEventArgs> canceled;
    // The event may come from another thread, so the copy is stored under the mutex, and the
    // optional doubles as the flag the test waits for.
    recognizer->Canceled.Add([&](const TranslationRecognitionCanceledEventArgs& e) {
        std::lock_guard lock(mutex);
        canceled = e;
        cv.notify_all();
    });
    recognizer->StartContinuousRecognitionAsync();
    {
        // The lock ends with this block, before the recognizer is stopped, so a handler still
        // waiting for the mutex is not blocked by the test.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return canceled.has_value(); }));
    }
    EXPECT_EQ(canceled->Reason, CancellationReason::Error);
    EXPECT_NE(canceled->ErrorDetails.find("needs a key"), std::string::npos);
    recognizer->StopContinuousRecognition();
}

namespace {
// The shared pointer is passed by value, which keeps the synthesizer alive in the coroutine across
// its suspensions. The result is written through a pointer, so the caller's variable has to
// outlive the run.
asio::awaitable<void> SpeakOnce(std::shared_ptr<SpeechSynthesizer> synthesizer, std::optional<SpeechSynthesisResult>* result) {
    *result = co_await synthesizer->SpeakSsmlAsync("<speak version='1.0'>x</speak>");
    co_await synthesizer->StopSpeakingAsync();
}
} // namespace

TEST(SpeechEngines, UnavailableSynthesisIsCanceledThroughTheAwaitable) {
    auto config = SpeechConfig::FromSubscription("", "westeurope");
    auto synthesizer = SpeechSynthesizer::FromConfig(config, nullptr);
    asio::io_context io;
    std::optional<SpeechSynthesisResult> result;
    asio::co_spawn(io, SpeakOnce(synthesizer, &result), asio::detached);
    // Returns early when the coroutine has finished and no work is left; otherwise the limit keeps
    // the test from hanging, and the result may then still be empty, which the next check catches.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->Reason, ResultReason::Canceled);
    auto details = SpeechSynthesisCancellationDetails::FromResult(*result);
    EXPECT_EQ(details.Reason, CancellationReason::Error);
    EXPECT_NE(details.ErrorDetails.find("cloud"), std::string::npos);
}
