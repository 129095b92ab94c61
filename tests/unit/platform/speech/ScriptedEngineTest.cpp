/*
 * Plays scripted recognition events against the length of audio pushed into a stream, and checks
 * the text preparation for eSpeak voices and Apertium translation. Silence written to the stream
 * moves the script's clock; the engine then raises events, and a recorder turns them into lines
 * that the test waits for and compares. A recorder has to be attached before recognition starts,
 * or the first event could be missed, and recognition is stopped while the recorder still exists,
 * because the handlers point at it. The eSpeak and Apertium tests call plain functions and use
 * none of this.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/speech/ApertiumPipeline.h"
#include "platform/speech/EspeakSynthesizer.h"
#include "platform/speech/ScriptedRecognizer.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/Files.h"
#include "support/TestSupport.h"

using namespace parlivo::platform::speech;

namespace {

// Collects a recognizer's events as short lines, from whatever thread raises them.
class Recorder {
public:
    // The handlers capture this, so the recorder must stay in place until the recognizer has
    // stopped. Recognized covers two outcomes, and the result's reason tells a final text from a
    // no-match.
    explicit Recorder(TranslationRecognizer& r) {
        r.SessionStarted.Add([this](const SessionEventArgs&) { Add("started"); });
        r.Recognizing.Add([this](const TranslationRecognitionEventArgs& e) { Add("partial " + Describe(e.Result)); });
        r.Recognized.Add([this](const TranslationRecognitionEventArgs& e) {
            Add(e.Result.Reason == ResultReason::NoMatch ? "nomatch" : "final " + Describe(e.Result));
        });
        r.Canceled.Add([this](const TranslationRecognitionCanceledEventArgs& e) {
            Add("canceled " + std::string(ToString(e.Reason)) + " " + std::to_string(static_cast<int>(e.ErrorCode)) + " " + e.ErrorDetails);
        });
    }
    // Returns true once at least n lines exist, counting lines that came before the call, and
    // false when the time runs out. The tests compare whole lists afterwards, so the audio pushed
    // so far must not allow more than n events.
    bool WaitForCount(std::size_t n, double seconds = 10) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _lines.size() >= n; });
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    // The translations appear in the order the result's own container yields them, so the expected
    // strings depend on that order.
    static std::string Describe(const TranslationRecognitionResult& r) {
        std::string s = r.Text + " @" + std::to_string(r.OffsetInTicks);
        for (auto& [k, v] : r.Translations) s += " " + k + "=" + v;
        return s;
    }
    void Add(std::string line) {
        std::lock_guard lock(_mutex);
        _lines.push_back(std::move(line));
        _cv.notify_all();
    }
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<std::string> _lines;
};

// Times are seconds of pushed audio. The translations beside the offset go with the partials,
// while the final brings its own, so it carries Hola. and no zh-CN. The last utterance lies behind
// the error at 2.0 and is reached only by a second recognizer on the same stream.
const char* Script = R"({
  "utterances": [
    {"offset": 0.2, "language": "en-US", "translations": {"zh-CN": "你好", "es-ES": "hola"},
     "partials": [{"at": 0.5, "text": "hel"}, {"at": 0.8, "text": "hello"}],
     "final": {"at": 1.0, "text": "Hello.", "translations": {"es-ES": "Hola."}}},
    {"noMatch": {"at": 1.5}},
    {"error": {"at": 2.0, "code": 5, "details": "connection lost"}},
    {"offset": 2.5, "final": {"at": 3.0, "text": "After."}}
  ]})";

// The region name picks the scripted engine, and the script travels as a property of the config.
// Only es-ES is a target, yet the partials are expected to carry zh-CN too: the script's
// translations are not filtered by the targets.
std::shared_ptr<TranslationRecognizer> Scripted(const std::shared_ptr<PushAudioInputStream>& stream, const std::string& script) {
    auto config = SpeechTranslationConfig::FromSubscription("", "scripted");
    config->SetSpeechRecognitionLanguage("en-US");
    config->AddTargetLanguage("es-ES");
    config->SetProperty(ScriptTextProperty, script);
    return TranslationRecognizer::FromConfig(config, AudioConfig::FromStreamInput(stream));
}

// One second of audio is 32000 bytes, so 0.5 s writes 16000 zero bytes. The script's clock follows
// the amount written, not the sound.
void Push(PushAudioInputStream& stream, double seconds) {
    std::vector<std::uint8_t> silence(static_cast<std::size_t>(seconds * 32000), 0);
    stream.Write(silence.data(), silence.size());
}

} // namespace

TEST(ScriptedEngine, PlaysEventsAgainstPushedAudioTime) {
    auto stream = AudioInputStream::CreatePushStream();
    auto recognizer = Scripted(stream, Script);
    Recorder recorder(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    ASSERT_TRUE(recorder.WaitForCount(1));
    // 0.6 s passes the partial at 0.5 but not the one at 0.8, so with the start there are two
    // lines.
    Push(*stream, 0.6);
    ASSERT_TRUE(recorder.WaitForCount(2));
    // These two pushes bring the total to 1.6 s, past the partial at 0.8, the final at 1.0 and the
    // no-match at 1.5: three more lines make five.
    Push(*stream, 0.3);
    Push(*stream, 0.7);
    ASSERT_TRUE(recorder.WaitForCount(5));
    Push(*stream, 0.5); // 2.1 s: the error ends this recognizer
    ASSERT_TRUE(recorder.WaitForCount(6));
    // Offsets are in ticks of 100 ns: 0.2 s times 10,000,000 gives 2000000.
    EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"started", "partial hel @2000000 zh-CN=你好 es-ES=hola",
                                                          "partial hello @2000000 zh-CN=你好 es-ES=hola",
                                                          "final Hello. @2000000 es-ES=Hola.", "nomatch",
                                                          "canceled Error 5 connection lost"}));
    recognizer->StopContinuousRecognition();

    // A replacement on the same stream continues after the error instead of replaying it.
    auto replacement = Scripted(stream, Script);
    Recorder second(*replacement);
    replacement->StartContinuousRecognitionAsync();
    // The stream now holds 3.1 s in total, which passes the final at 3.0; its offset of 2.5 s
    // becomes 25000000 ticks. Closing the stream then adds the EndOfStream line.
    Push(*stream, 1.0);
    stream->Close();
    ASSERT_TRUE(second.WaitForCount(3));
    EXPECT_EQ(second.Lines(), (std::vector<std::string>{"started", "final After. @25000000", "canceled EndOfStream 0 "}));
    replacement->StopContinuousRecognition();
}

TEST(ScriptedEngine, EventsPastTheEndOfTheAudioNeverFire) {
    auto stream = AudioInputStream::CreatePushStream();
    // The event waits for 5 s while one second is pushed, and endOfStream set to false keeps the
    // closed stream from adding a canceled line, so the start stays the sole line.
    auto recognizer = Scripted(stream, R"({"utterances": [{"final": {"at": 5, "text": "late"}}], "endOfStream": false})");
    Recorder recorder(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    Push(*stream, 1.0);
    stream->Close();
    ASSERT_TRUE(recorder.WaitForCount(1));
    recognizer->StopContinuousRecognition(); // joins the engine: nothing more can arrive
    EXPECT_EQ(recorder.Lines(), (std::vector<std::string>{"started"}));
}

TEST(ScriptedEngine, BadScriptsAreReportedAsErrors) {
    struct Case {
        const char* script;
        const char* expected;
    } cases[] = {
        {"not json", "parse error"},
        {R"({"utterances": 3})", "\"utterances\" array"},
        {R"({"utterances": [{"partials": [{"text": "x"}]}]})", "a partial needs"},
        {R"({"utterances": [{"final": {"at": 1}}]})", "the final needs"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto script = ParseSpeechScript(c.script);
        EXPECT_FALSE(script);
        EXPECT_NE(script.ErrorText().find(c.expected), std::string::npos) << script.ErrorText();
    }
    // The same kind of failure seen through a recognizer: it arrives as a canceled event, with no
    // started line before it.
    auto stream = AudioInputStream::CreatePushStream();
    auto recognizer = Scripted(stream, "{");
    Recorder recorder(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    ASSERT_TRUE(recorder.WaitForCount(1));
    // A backward search from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(recorder.Lines()[0].rfind("canceled Error", 0), 0u);
    recognizer->StopContinuousRecognition();
}

TEST(ScriptedEngine, MissingScriptFileIsNamedInTheError) {
    auto config = SpeechTranslationConfig::FromSubscription("", "scripted");
    config->SetProperty(ScriptFileProperty, "/nonexistent/script.json");
    auto recognizer = TranslationRecognizer::FromConfig(config, AudioConfig::FromStreamInput(AudioInputStream::CreatePushStream()));
    Recorder recorder(*recognizer);
    recognizer->StartContinuousRecognitionAsync();
    ASSERT_TRUE(recorder.WaitForCount(1));
    EXPECT_NE(recorder.Lines()[0].find("/nonexistent/script.json"), std::string::npos);
    recognizer->StopContinuousRecognition();
}

TEST(ScriptedEngine, FixtureScriptIsValid) {
    auto text = parlivo::platform::store::ReadFile(parlivo::test::Fixture("speech/bilingual-demo.json"));
    ASSERT_TRUE(text);
    auto script = ParseSpeechScript(*text);
    ASSERT_TRUE(script) << script.ErrorText();
    EXPECT_GE(script->events.size(), 4u);
}

// The voice element is taken out and its name returned separately, and xml:lang is dropped, so
// neither can override the voice picked by the caller. The rest is written out again: 1% gains a
// plus sign, attributes get double quotes, and the ampersand stays escaped.
TEST(EspeakSsml, VoiceAndLanguageAreLeftToTheChosenVoice) {
    auto prepared = PrepareSsmlForEspeak(
        "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='ja-JP-NanamiNeural'>"
        "<prosody rate='1%' volume='x-loud'>a &amp; b<break time='30ms'/>c</prosody></voice></speak>");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->VoiceName, "ja-JP-NanamiNeural");
    EXPECT_EQ(prepared->Ssml.find("voice"), std::string::npos);
    EXPECT_EQ(prepared->Ssml.find("xml:lang"), std::string::npos);
    EXPECT_NE(prepared->Ssml.find("rate=\"+1%\""), std::string::npos);
    EXPECT_NE(prepared->Ssml.find("a &amp; b<break time=\"30ms\"/>c"), std::string::npos) << prepared->Ssml;
    EXPECT_FALSE(PrepareSsmlForEspeak("<speak><unclosed></speak>"));
}

// Mandarin locales share one voice while zh-HK goes to Cantonese. en-US keeps its region in lower
// case; pt-PT and sv-SE fall back to the bare language.
TEST(EspeakSsml, VoicesFollowTheLocale) {
    EXPECT_EQ(EspeakVoiceForLocale("zh-CN"), "cmn-latn-pinyin");
    EXPECT_EQ(EspeakVoiceForLocale("zh-TW"), "cmn-latn-pinyin");
    EXPECT_EQ(EspeakVoiceForLocale("zh-HK"), "yue");
    EXPECT_EQ(EspeakVoiceForLocale("en-US"), "en-us");
    EXPECT_EQ(EspeakVoiceForLocale("pt-PT"), "pt");
    EXPECT_EQ(EspeakVoiceForLocale("sv-SE"), "sv");
}

// Apertium's stream format gives these characters a meaning, so plain text needs a backslash
// before them on the way in, and Clean takes the backslashes off on the way out.
TEST(ApertiumText, EscapesReservedCharactersAndCleansMarks) {
    EXPECT_EQ(ApertiumPipeline::Escape("a[b]^c$/@<>{}\\*#"), "a\\[b\\]\\^c\\$\\/\\@\\<\\>\\{\\}\\\\\\*\\#");
    // The explicit length of 5 keeps the text from ending at its zero byte. That byte is dropped
    // and the line break becomes a space.
    EXPECT_EQ(ApertiumPipeline::Escape(std::string("x\0y\nz", 5)), "xy z");
    // The second argument is the source text. It has no star, hash or at sign, so those marks came
    // from the engine and are removed; the double space and the final line break go too.
    EXPECT_EQ(ApertiumPipeline::Clean("Hola  *mundo #bonito @casa\n", "hello nice world home"), "Hola mundo bonito casa");
    EXPECT_EQ(ApertiumPipeline::Clean("\\@casa \\[1\\] \\\\", "@home [1] \\"), "@casa [1] \\");
    // Here the source itself contains *5, so the star belongs to the text and stays.
    EXPECT_EQ(ApertiumPipeline::Clean("precio *5", "price *5"), "precio *5");
}
