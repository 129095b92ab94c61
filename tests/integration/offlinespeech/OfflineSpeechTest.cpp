/*
 * Exercises offline speech on the real local tools: recognition with translation, the Apertium
 * pipelines by themselves, synthesis, and the parlivo-speech program run as a child process. The
 * recognition tests push recorded PCM into a stream and close it, or push nothing when an error is
 * expected at the start, while a Collector gathers the events raised by the recognizer. They
 * subscribe before starting, wait for the canceled event that ends a session, and only then stop
 * and look at what came. Synthesis goes into an in-memory sink whose byte count is turned into a
 * duration. Tests that need other models or modes point to them through environment variables.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <sndfile.h>

#include "platform/speech/ApertiumPipeline.h"
#include "platform/speech/LanguageAbilities.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/text/Json.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace parlivo::platform::speech;
using parlivo::platform::text::Json;
using parlivo::test::ScopedEnv;

namespace {

// The recording contains the words "forward" and "ten", which the tests look for in the recognised
// text.
const char* GoForward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// A missing file gives an empty vector and no error, which is why tests check the size before
// relying on the recording.
std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// goforward.raw is headerless 16 kHz 16-bit mono; tools want a WAV file.
void WriteWav(const std::filesystem::path& path, const std::vector<std::uint8_t>& pcm, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion needs a function that returns void, and it leaves only this function, not
    // the test that called it.
    ASSERT_NE(file, nullptr);
    std::vector<short> samples(pcm.size() / 2);
    // Each pair of bytes is one little-endian sample: 0x34 0x12 becomes 0x1234, and 0xff 0xff
    // becomes -1. Halving the size drops an odd byte at the end.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing completes the file, so its result is checked before another program is given the
    // path.
    ASSERT_EQ(sf_close(file), 0);
}

// One callback as it arrived. kind tells which of the other two members is filled; the other keeps
// its default value.
struct Event {
    std::string kind;
    TranslationRecognitionResult result;
    TranslationRecognitionCanceledEventArgs canceled;
};

// Gathers a recognizer's events in order of arrival. Its handlers hold a bare pointer to it, so it
// must outlive the session, and it has to be built before recognition starts or early events would
// be missed.
class Collector {
public:
    explicit Collector(TranslationRecognizer& r) {
        r.Recognizing.Add([this](const TranslationRecognitionEventArgs& e) { Add({"recognizing", e.Result, {}}); });
        r.Recognized.Add([this](const TranslationRecognitionEventArgs& e) { Add({"recognized", e.Result, {}}); });
        r.Canceled.Add([this](const TranslationRecognitionCanceledEventArgs& e) { Add({"canceled", {}, e}); });
    }
    // The condition looks through all events kept so far, so a cancel that arrived before the call
    // counts too. Returns false when the time runs out.
    bool WaitForCancel(double seconds = 60) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
            return std::any_of(_events.begin(), _events.end(), [](const Event& e) { return e.kind == "canceled"; });
        });
    }
    // Gives a copy taken under the lock, so a test can keep iterators into it whatever arrives
    // later. Store the copy first: two calls give two separate vectors.
    std::vector<Event> Events() {
        std::lock_guard lock(_mutex);
        return _events;
    }

private:
    // Runs on whichever thread raises the event; the lock keeps that apart from the test's own
    // reads.
    void Add(Event e) {
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(e));
        _cv.notify_all();
    }
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<Event> _events;
};

// Builds a recognizer for the offline engine that reads from the given stream, with the targets
// added in the order given.
std::shared_ptr<TranslationRecognizer> Offline(const std::shared_ptr<PushAudioInputStream>& stream, const std::string& from,
                                               std::vector<std::string> targets, bool detect = false) {
    auto config = SpeechTranslationConfig::FromSubscription("", "offline");
    config->SetSpeechRecognitionLanguage(from);
    for (auto& t : targets) config->AddTargetLanguage(t);
    auto audio = AudioConfig::FromStreamInput(stream);
    // Detection chooses between from and the first target only, so targets must not be empty here.
    // Further targets are still translated into but are not candidates for the spoken language.
    if (detect) return TranslationRecognizer::FromConfig(config, AutoDetectSourceLanguageConfig::FromLanguages({from, targets[0]}), audio);
    return TranslationRecognizer::FromConfig(config, audio);
}

} // namespace

TEST(OfflineRecognition, GoForwardGivesPartialsThenAFinalWithItsTranslation) {
    auto pcm = ReadBytes(GoForward);
    // At 16000 samples of two bytes each, 32000 bytes is one second of sound.
    ASSERT_GT(pcm.size(), 32000u) << "pocketsphinx-testdata is not installed";
    auto stream = AudioInputStream::CreatePushStream();
    auto recognizer = Offline(stream, "en-US", {"es-ES", "zh-CN"});
    Collector collector(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    // Each block of 3200 bytes is 100 ms of audio, and the last may be shorter. There is no sleep
    // between blocks, so the recording is fed faster than it was spoken.
    for (std::size_t at = 0; at < pcm.size(); at += 3200) stream->Write(pcm.data() + at, std::min<std::size_t>(3200, pcm.size() - at));
    stream->Close();
    // Closing the stream lets the engine finish what it holds and then cancel with EndOfStream.
    // Stopping before that could cut off the final result.
    ASSERT_TRUE(collector.WaitForCancel());
    recognizer->StopContinuousRecognition();

    auto events = collector.Events();
    auto final = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "recognized"; });
    ASSERT_NE(final, events.end());
    // Counts only up to the first final, so partials that came after it would not satisfy the
    // check.
    auto partials = std::count_if(events.begin(), final, [](const Event& e) { return e.kind == "recognizing"; });
    EXPECT_GE(partials, 2);
    EXPECT_EQ(final->result.Reason, ResultReason::TranslatedSpeech);
    EXPECT_NE(final->result.Text.find("forward"), std::string::npos) << final->result.Text;
    EXPECT_NE(final->result.Text.find("ten"), std::string::npos) << final->result.Text;
    // There is one entry per target, in the order they were added, whether or not a translation
    // exists.
    ASSERT_EQ(final->result.Translations.size(), 2u);
    EXPECT_EQ(final->result.Translations[0].first, "es-ES");
    EXPECT_FALSE(final->result.Translations[0].second.empty());
    EXPECT_NE(final->result.Translations[0].second.find("diez"), std::string::npos) << final->result.Translations[0].second;
    // No local pair into Chinese: the entry is there and empty.
    EXPECT_EQ(final->result.Translations[1].first, "zh-CN");
    EXPECT_EQ(final->result.Translations[1].second, "");
    EXPECT_GT(final->result.OffsetInTicks, 0u);
    EXPECT_EQ(events.back().kind, "canceled");
    EXPECT_EQ(events.back().canceled.Reason, CancellationReason::EndOfStream);
    // The recording is one utterance and must not be split into several finals.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "recognized"; }), 1);
}

TEST(OfflineRecognition, BilingualSessionRepeatsTheSpokenLanguageAndTranslatesTheOther) {
    auto pcm = ReadBytes(GoForward);
    auto stream = AudioInputStream::CreatePushStream();
    // The candidates are es-ES and en-US, while the recording is English, so the configured source
    // language is deliberately not the one spoken.
    auto recognizer = Offline(stream, "es-ES", {"en-US", "es-ES"}, true);
    Collector collector(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    stream->Write(pcm.data(), pcm.size());
    stream->Close();
    ASSERT_TRUE(collector.WaitForCancel());
    recognizer->StopContinuousRecognition();
    auto events = collector.Events();
    auto final = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "recognized"; });
    ASSERT_NE(final, events.end());
    EXPECT_EQ(final->result.Language, "en-US"); // the candidate with a local model
    ASSERT_EQ(final->result.Translations.size(), 2u);
    // The spoken language is itself a target here, and its entry repeats the recognised text; the
    // second entry is the Spanish translation.
    EXPECT_EQ(final->result.Translations[0].second, final->result.Text);
    EXPECT_FALSE(final->result.Translations[1].second.empty());
}

TEST(OfflineRecognition, MissingModelIsAnErrorNamingIt) {
    // Set before the recognizer is made, so that the engine sees this path however early it reads
    // the variable.
    ScopedEnv model("PARLIVO_POCKETSPHINX_MODEL", "/nonexistent/model");
    auto stream = AudioInputStream::CreatePushStream();
    auto recognizer = Offline(stream, "en-US", {"es-ES"});
    Collector collector(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    // No audio is pushed and the stream stays open, so the cancel can only come from starting the
    // engine. That also explains the shorter wait.
    bool got = collector.WaitForCancel(10);
    ASSERT_TRUE(got);
    recognizer->StopContinuousRecognition();
    auto e = collector.Events().back().canceled;
    EXPECT_EQ(e.Reason, CancellationReason::Error);
    EXPECT_NE(e.ErrorDetails.find("/nonexistent/model"), std::string::npos) << e.ErrorDetails;
}

// A pair the app installs but this machine lacks is an error naming its package; a
// direction no installed pair covers (into Chinese) still just translates to nothing.
// English to Portuguese and Italian have no pair of their own: they go through Spanish.
TEST(OfflineRecognition, DirectionsWithoutAPairChainTwoPairsThroughSpanish) {
    // The modes are listed in running order, the output of the first being the input of the
    // second: eng-spa turns English into Spanish, then es-pt turns that into Portuguese.
    EXPECT_EQ(ApertiumPipeline::PivotModesFor("en-US", "pt-PT"), (std::vector<std::string>{"eng-spa", "es-pt"}));
    EXPECT_EQ(ApertiumPipeline::PivotModesFor("pt-PT", "en-US"), (std::vector<std::string>{"pt-es", "spa-eng"}));
    EXPECT_EQ(ApertiumPipeline::PivotModesFor("en-US", "it-IT"), (std::vector<std::string>{"eng-spa", "spa-ita"}));
    EXPECT_TRUE(ApertiumPipeline::PivotModesFor("en-US", "es-ES").empty()); // direct
    EXPECT_TRUE(ApertiumPipeline::PivotModesFor("en-US", "zh-CN").empty()); // nothing chains
    auto pcm = ReadBytes(GoForward);
    ASSERT_GT(pcm.size(), 32000u) << "pocketsphinx-testdata is not installed";
    auto stream = AudioInputStream::CreatePushStream();
    // No pair leads straight from English to any of these three, so each entry has to come through
    // the Spanish pivot.
    auto recognizer = Offline(stream, "en-US", {"pt-PT", "it-IT", "fr-FR"});
    Collector collector(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    for (std::size_t at = 0; at < pcm.size(); at += 3200) stream->Write(pcm.data() + at, std::min<std::size_t>(3200, pcm.size() - at));
    stream->Close();
    ASSERT_TRUE(collector.WaitForCancel());
    recognizer->StopContinuousRecognition();
    auto events = collector.Events();
    auto final = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "recognized"; });
    ASSERT_NE(final, events.end());
    ASSERT_EQ(final->result.Translations.size(), 3u);
    for (auto& [target, text] : final->result.Translations) {
        EXPECT_FALSE(text.empty()) << target;
        // Apertium puts an asterisk before a word it does not know, so one here would mean that a
        // word got through a stage untranslated.
        EXPECT_EQ(text.find('*'), std::string::npos) << target << ": " << text;
    }
    // "ten" is "dez" in Portuguese and "dieci" in Italian, not the Spanish "diez".
    EXPECT_NE(final->result.Translations[0].second.find("dez"), std::string::npos) << final->result.Translations[0].second;
    EXPECT_NE(final->result.Translations[1].second.find("dieci"), std::string::npos) << final->result.Translations[1].second;
}

TEST(OfflineRecognition, MissingInstalledPairIsAnErrorNamingItsPackage) {
    // An existing but empty folder stands for a machine on which no pair is installed.
    auto empty = std::filesystem::temp_directory_path() / "parlivo-no-modes";
    std::filesystem::create_directories(empty);
    ScopedEnv modes("PARLIVO_APERTIUM_MODES", empty.string());
    auto stream = AudioInputStream::CreatePushStream();
    // Chinese comes first on purpose: having no pair, it must not cause the error, which has to
    // name the package of the Spanish pair behind it.
    auto recognizer = Offline(stream, "en-US", {"zh-CN", "es-ES"});
    Collector collector(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    bool got = collector.WaitForCancel(10);
    ASSERT_TRUE(got);
    recognizer->StopContinuousRecognition();
    auto e = collector.Events().back().canceled;
    EXPECT_EQ(e.Reason, CancellationReason::Error);
    EXPECT_NE(e.ErrorDetails.find("apertium-eng-spa"), std::string::npos) << e.ErrorDetails;
    // An empty package name marks a direction the app has no pair for, as opposed to one that is
    // merely not installed.
    EXPECT_EQ(ApertiumPipeline::PackageFor("en-US", "zh-CN"), "");
}

TEST(Apertium, PersistentPipelineRoundTripsSpecialCharacters) {
    // The mode name is asserted because the rest of the test starts the pipeline by that name.
    ASSERT_EQ(ApertiumPipeline::ModeFor("en-US", "es-ES"), "eng-spa");
    EXPECT_EQ(ApertiumPipeline::ModeFor("es-ES", "pt-PT"), "es-pt");
    EXPECT_EQ(ApertiumPipeline::ModeFor("en-US", "zh-CN"), "");
    auto started = ApertiumPipeline::Start("eng-spa");
    ASSERT_TRUE(started) << started.ErrorText();
    auto& pipeline = *started;
    auto hello = pipeline->Translate("Hello world.");
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, "Hola Mundo.");
    // Many of these characters carry meaning in Apertium's stream format, so they have to be
    // escaped on the way in and restored on the way out. The loop below checks that each one is
    // still present, not where it stands.
    std::string special = "Price [1] ^ $5 / @home <b> {x} \\ ok * #";
    auto translated = pipeline->Translate(special);
    ASSERT_TRUE(translated);
    for (char c : std::string("[]^$/@<>{}\\*#")) {
        EXPECT_NE(translated->find(c), std::string::npos) << "lost " << c << " in " << *translated;
    }
    // Blank text must give an empty answer and leave nothing behind in the running pipeline, or
    // the next request could receive the wrong reply.
    EXPECT_EQ(pipeline->Translate("   "), std::string());
    // Still in step after the odd requests.
    EXPECT_EQ(pipeline->Translate("Hello world."), "Hola Mundo.");
    // An unknown mode has to fail at the start with an error naming it, not at the first
    // translation.
    auto unknown = ApertiumPipeline::Start("xx-yy");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.ErrorText().find("xx-yy"), std::string::npos);
    EXPECT_EQ(unknown.error().kind, parlivo::platform::ErrorKind::NotFound);
}

// Every pair the offline engine lists translates, in both directions: a pair whose mode
// needs a tool that is not installed (Italian's constraint grammar, cg-proc) would give
// nothing after a long wait.
TEST(Apertium, EveryListedPairTranslatesBothWays) {
    // One direction and a sentence in its source language.
    struct Case {
        const char* from;
        const char* to;
        const char* text;
    };
    const Case cases[] = {
        {"en-US", "es-ES", "The house is big."},  {"es-ES", "en-US", "La casa es grande."},
        {"es-ES", "pt-PT", "La casa es grande."}, {"pt-PT", "es-ES", "A casa é grande."},
        {"fr-FR", "es-ES", "La maison est grande."}, {"es-ES", "fr-FR", "La casa es grande."},
        {"es-ES", "it-IT", "La casa es grande."}, {"it-IT", "es-ES", "La casa è grande."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        auto mode = ApertiumPipeline::ModeFor(c.from, c.to);
        ASSERT_FALSE(mode.empty());
        // Each direction gets a fresh pipeline, so a failure in one cannot affect the next.
        auto pipeline = ApertiumPipeline::Start(mode);
        ASSERT_TRUE(pipeline) << pipeline.ErrorText();
        // The clock starts once the pipeline is up, so the limit of five seconds covers the
        // translation alone.
        auto started = std::chrono::steady_clock::now();
        auto out = (*pipeline)->Translate(c.text);
        ASSERT_TRUE(out) << mode;
        EXPECT_FALSE(out->empty()) << mode;
        // Getting the source sentence back would mean that the text had only passed through.
        EXPECT_NE(*out, c.text) << mode;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << mode;
    }
}

namespace {

// An in-memory sink for synthesised audio. The lock lets the test ask for the size or clear the
// data while another thread may still be writing.
class Bytes final : public PushAudioOutputStreamCallback {
public:
    std::uint32_t Write(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(_mutex);
        _data.insert(_data.end(), data.begin(), data.end());
        // Reports the whole block as taken, so nothing is left for the caller to offer again.
        return static_cast<std::uint32_t>(data.size());
    }
    std::size_t Size() {
        std::lock_guard lock(_mutex);
        return _data.size();
    }
    // Called between utterances so that Size measures the next one alone.
    void Clear() {
        std::lock_guard lock(_mutex);
        _data.clear();
    }

private:
    std::mutex _mutex;
    std::vector<std::uint8_t> _data;
};

// The body goes in as markup, without escaping, so that callers can pass break tags; it must
// therefore be well-formed XML. The voice may be a full voice name or just a locale such as en-US.
std::string Ssml(const std::string& voice, const std::string& body) {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" + voice +
           "'><prosody rate='1%' volume='x-loud'>" + body + "</prosody></voice></speak>";
}

} // namespace

TEST(OfflineSynthesis, RendersTwentyFourKilohertzAndHonoursBreaks) {
    auto config = SpeechConfig::FromSubscription("", "offline");
    // Raw output has no header, so every byte counts as sound in the arithmetic below.
    config->SetSpeechSynthesisOutputFormat(SpeechSynthesisOutputFormat::Raw24Khz16BitMonoPcm);
    auto bytes = std::make_shared<Bytes>();
    auto synthesizer = SpeechSynthesizer::FromConfig(config, AudioConfig::FromStreamOutput(AudioOutputStream::CreatePushStream(bytes)));

    auto plain = synthesizer->SpeakSsml(Ssml("en-US-JennyNeural", "Go forward ten meters."));
    ASSERT_EQ(plain.Reason, ResultReason::SynthesizingAudioCompleted) << plain.ErrorDetails;
    std::size_t plainBytes = bytes->Size();
    EXPECT_EQ(plain.AudioBytes, plainBytes);
    // Two bytes per sample and 24000 samples per second: 96000 bytes would be 96000 / 2 / 24000 =
    // 2 seconds.
    double seconds = plainBytes / 2.0 / 24000.0;
    EXPECT_GT(seconds, 0.8);
    EXPECT_LT(seconds, 4.0);
    // Ticks are 100 ns, ten million to the second; the reported duration must agree with the bytes
    // delivered to within 10 ms.
    EXPECT_NEAR(plain.AudioDurationInTicks / 1e7, seconds, 0.01);

    bytes->Clear();
    auto paused = synthesizer->SpeakSsml(Ssml("en-US-JennyNeural", "Go forward<break time='1500ms'/>ten meters."));
    ASSERT_EQ(paused.Reason, ResultReason::SynthesizingAudioCompleted);
    // The break of 1500 ms is worth 72000 bytes, and only 48000 are required, which leaves room
    // for the two halves to be spoken a little faster than the whole sentence.
    EXPECT_GT(bytes->Size(), plainBytes + 2 * 24000); // at least a second longer

    bytes->Clear();
    auto chinese = synthesizer->SpeakSsml(Ssml("zh-CN-XiaoxiaoNeural", "你好，世界"));
    ASSERT_EQ(chinese.Reason, ResultReason::SynthesizingAudioCompleted);
    // 24000 bytes, which is half a second of sound.
    EXPECT_GT(bytes->Size(), static_cast<std::size_t>(0.5 * 48000));

    // The oops element is never closed, so this is not well-formed XML. The failure comes back as
    // a canceled result with details that mention SSML.
    auto bad = synthesizer->SpeakSsml("<speak><oops></speak>");
    ASSERT_EQ(bad.Reason, ResultReason::Canceled);
    auto details = SpeechSynthesisCancellationDetails::FromResult(bad);
    EXPECT_EQ(details.Reason, CancellationReason::Error);
    EXPECT_NE(details.ErrorDetails.find("SSML"), std::string::npos);
}

TEST(OfflineSynthesis, StopCancelsQueuedRequests) {
    auto config = SpeechConfig::FromSubscription("", "offline");
    auto bytes = std::make_shared<Bytes>();
    auto synthesizer = SpeechSynthesizer::FromConfig(config, AudioConfig::FromStreamOutput(AudioOutputStream::CreatePushStream(bytes)));
    std::string longText;
    // Repeated forty times, the sentence should keep the first request busy until the stop comes.
    for (int i = 0; i < 40; ++i) longText += "This sentence is long enough to take a while. ";
    std::vector<SpeechSynthesisResult> results;
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
        // The lambda captures nothing and takes its values as parameters, because parameters live
        // in the coroutine's frame while captures would vanish with the temporary lambda. results
        // is passed by pointer and must outlive the work run by io.
        asio::co_spawn(
            io,
            [](std::shared_ptr<SpeechSynthesizer> s, std::string ssml, std::vector<SpeechSynthesisResult>* out) -> asio::awaitable<void> {
                auto r = co_await s->SpeakSsmlAsync(std::move(ssml));
                out->push_back(std::move(r));
            }(synthesizer, Ssml("en-US", longText), &results),
            asio::detached);
    }
    io.poll(); // each request runs up to its co_await, where it is queued
    synthesizer->StopSpeaking();
    // Drives the waiting coroutines to their results and returns early once all have finished;
    // twenty seconds is only the upper limit.
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(results.size(), 3u);
    int canceled = 0;
    for (auto& r : results) {
        if (r.Reason == ResultReason::Canceled) {
            ++canceled;
            EXPECT_EQ(SpeechSynthesisCancellationDetails::FromResult(r).Reason, CancellationReason::CancelledByUser);
        }
    }
    // One of the three requests may have been under way and completed, but the two behind it must
    // have been canceled.
    EXPECT_GE(canceled, 2);
    // The synthesizer still works after a stop.
    EXPECT_EQ(synthesizer->SpeakSsml(Ssml("en-US", "Again.")).Reason, ResultReason::SynthesizingAudioCompleted);
}

namespace {

// Runs the tool through the shell and returns its standard output, with standard error thrown
// away. Arguments holding spaces must arrive already quoted. If the pipe cannot be opened, status
// is left as it was.
std::string RunTool(const std::string& arguments, int* status) {
    const char* build = std::getenv("PARLIVO_BUILD_DIR");
    std::string tool = std::string(build ? build : ".") + "/bin/parlivo-speech";
    std::string command = tool + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose gives a wait status, not an exit code, so it is decoded first; -1 stands for an end
    // by signal.
    int rc = pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

} // namespace

TEST(ParlivoSpeechTool, RecognizesGoForwardAndWritesSynthesis) {
    parlivo::test::TempDir dir;
    auto wav = dir / "goforward.wav";
    WriteWav(wav, ReadBytes(GoForward), 16000);
    int status = -1;
    auto out = RunTool("recognize --engine offline --from en-US --to es-ES --fast " + wav.string(), &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<Json> lines;
    std::size_t start = 0;
    // Splits the output into one JSON value per line, skipping empty lines. When the last line has
    // no newline, end is npos and the loop must break there, since npos + 1 wraps to 0 and would
    // begin again at the top.
    while (start < out.size()) {
        auto end = out.find('\n', start);
        auto line = out.substr(start, end - start);
        if (!line.empty()) lines.push_back(Json::parse(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines.front()["kind"], "session_started");
    auto final = std::find_if(lines.begin(), lines.end(), [](const Json& j) { return j["kind"] == "recognized"; });
    ASSERT_NE(final, lines.end()) << out;
    // The range stops at the first final, so the partial must have come before it.
    EXPECT_GE(std::count_if(lines.begin(), final, [](const Json& j) { return j["kind"] == "recognizing"; }), 1);
    EXPECT_NE((*final)["text"].get<std::string>().find("forward"), std::string::npos);
    EXPECT_FALSE((*final)["translations"]["es-ES"].get<std::string>().empty());
    EXPECT_EQ((*final)["reason"], "TranslatedSpeech");
    for (auto& j : lines) {
        // Every line has the same set of keys, whatever its kind, so a reader of the output need
        // not test for them.
        for (auto key : {"kind", "text", "translations", "offset", "reason"}) EXPECT_TRUE(j.contains(key)) << j.dump();
    }
    EXPECT_EQ(lines.back()["kind"], "canceled");
    EXPECT_EQ(lines.back()["reason"], "EndOfStream");
    EXPECT_TRUE(lines.back().contains("error_code"));
    EXPECT_TRUE(lines.back().contains("error_details"));

    auto spoken = dir / "hello.wav";
    out = RunTool("synthesize --engine offline --locale en-US --text \"Hello there.\" " + spoken.string(), &status);
    EXPECT_EQ(status, 0) << out;
    // Opening the file fills info from its header; the handle itself is not needed after that.
    SF_INFO info{};
    SNDFILE* file = sf_open(spoken.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.samplerate, 24000);
    EXPECT_EQ(info.channels, 1);
    // 12000 frames at 24000 per second is half a second.
    EXPECT_GT(info.frames, 12000);

    // The sound file is English, yet the expected text is Chinese: the scripted engine takes its
    // words from the fixture, not from the audio.
    out = RunTool("recognize --engine scripted --script " + parlivo::test::Fixture("speech/bilingual-demo.json").string() +
                      " --from zh-CN --to en-US --bilingual --fast " + wav.string(),
                  &status);
    EXPECT_EQ(status, 0) << out;
    // Compared as plain text, so the order of the keys and the lack of spaces are part of what is
    // checked.
    auto scripted = out.find("{\"kind\":\"recognized\",\"text\":\"你好。\",\"translations\":{\"en-US\":\"Hello.\",\"zh-CN\":\"你好。\"}");
    EXPECT_NE(scripted, std::string::npos) << out;

    RunTool("recognize --engine cloud --from en-US --to es-ES x.wav", &status);
    EXPECT_EQ(status, 2);
    RunTool("recognize --engine offline --from en-US --to es-ES /nonexistent.wav", &status);
    EXPECT_EQ(status, 2);
}

// A pair whose pipeline cannot translate (a stage missing from the machine) is dropped from
// the offline engine's languages after one check, with one line, instead of stalling every
// session that uses it; the pairs that work stay.
TEST(Apertium, APairThatFailsItsCheckLeavesTheOfflineLanguages) {
    // This folder holds just two modes, a real copy and a broken one, so the result does not
    // depend on which other pairs the machine has.
    parlivo::test::TempDir modes;
    std::filesystem::copy_file(ApertiumPipeline::ModesFolder() / "es-pt.mode", modes / "es-pt.mode");
    // fr-es's pipeline names a stage that is not there.
    std::ofstream(modes / "fr-es.mode") << "lt-proc '/nonexistent/fr-es.automorf.bin' | cat\n";
    // The copy above has to come first, because ModesFolder is asked for the real folder before
    // the variable points to this one.
    ScopedEnv env;
    env.Set("PARLIVO_APERTIUM_MODES", modes.Path().string());
    // Capturing starts before the check so that its single line is caught.
    parlivo::test::LogCapture log;
    // At this point the lookup still gives the name, although one stage of the pipeline cannot
    // run.
    EXPECT_EQ(ApertiumPipeline::ModeFor("fr-FR", "es-ES"), "fr-es") << "listed before the check";
    auto dropped = ApertiumPipeline::CheckPairs();
    EXPECT_EQ(dropped, std::vector<std::string>{"fr-es"});
    EXPECT_EQ(log.Count("offline translation fr-es dropped", true), 1);
    // The mode file is still in the folder, so the empty answer comes from the check having
    // dropped the pair. The engine's language abilities must agree with it.
    EXPECT_EQ(ApertiumPipeline::ModeFor("fr-FR", "es-ES"), "");
    EXPECT_FALSE(LanguageAbilities::Translates("offline", "fr-FR", "es-ES"));
    // The working pair is the control: the check must remove only what fails.
    EXPECT_EQ(ApertiumPipeline::ModeFor("es-ES", "pt-PT"), "es-pt");
    EXPECT_TRUE(LanguageAbilities::Translates("offline", "es-ES", "pt-PT"));
}
