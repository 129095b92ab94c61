/*
 * Runs speech translation sessions against a scripted service recognizer and checks what
 * subscribers are told, in what order and with which languages. The fixture subscribes to a
 * Translate component and appends its callbacks to one list of notes. A session test starts a
 * session, feeds events to the recognizer it gets back, steps frames so that queued events are
 * delivered, then compares the notes. Pauses of several seconds are made by advancing a manual
 * clock, not by waiting. The RecognizerChoice tests need no session and call the choice of
 * translation directly, while the last test goes through the cloud recognizer instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestEngine.h"
#include "data/UserData.h"
#include "platform/engine/MainThreadDispatcher.h"
#include "platform/engine/SceneObject.h"
#include "platform/speech/CloudSpeech.h"
#include "speech/Translate.h"
#include "support/TestSupport.h"

using namespace parlivo;
using parlivo::speech::Recognizer;
using parlivo::speech::Translate;
using parlivo::test::TestEngine;
using parlivo::test::TestRecognizer;
using platform::speech::TranslationList;

namespace {

// One callback as it arrived. The result handlers fill it by position, so the order of the first
// six fields must match their initializer lists; swapping two strings here would still compile and
// would mix up the languages.
struct Note {
    std::string kind; // "recognizing", "recognized", "session"
    std::string text;
    std::string translate;
    std::string source;
    std::string target;
    double elapsed = 0;
    // Stays -1 for speech results, so a search for code 1 can only hit a session notice. The
    // session codes checked below are 0 for started, 1 for an error and 2 for end of stream.
    int code = -1;
};

// Holds the player and the notes of one test. The handlers capture this object, so TearDown must
// see the sessions gone before the members are destroyed; a late callback would append to a vector
// that no longer exists.
class RecognizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestEngine::Register();
        // Tests read Count and Latest as if they had built every recognizer themselves, so nothing
        // may be left from an earlier test.
        TestEngine::Clear();
        data::UserData::ResetForTests();
        data::UserData::SetSpeechKey("test-key");
        data::UserData::SetSpeechRegion("test");
        platform::engine::MainThreadDispatcher::Instance();
        translate = &platform::engine::SceneObject::Create("Translate")->AddComponent<Translate>();
        // Subscribed before any session starts, because a running session does not pick up
        // handlers added later.
        translate->OnRecognizing.Add([this](auto& text, auto& tr, auto& src, auto& dst, double ms, auto&) {
            notes.push_back({"recognizing", text, tr, src, dst, ms});
        });
        translate->OnRecognized.Add([this](auto& text, auto& tr, auto& src, auto& dst, double ms, auto&) {
            notes.push_back({"recognized", text, tr, src, dst, ms});
        });
        translate->OnSession.Add([this](std::int32_t code, const std::string& message) {
            Note n;
            n.kind = "session";
            n.text = message;
            n.code = code;
            notes.push_back(n);
        });
    }

    void TearDown() override {
        // Copied before the stop, which empties the list of sessions. Weak pointers let the wait
        // below see a session die without keeping it alive.
        std::vector<std::weak_ptr<Recognizer>> sessions(translate->Recognizers().begin(), translate->Recognizers().end());
        translate->StopAllContinuousRecognitions();
        // Every service recognizer is stopped and released, and every session's background
        // stop has finished on the main thread, before the player goes.
        ASSERT_TRUE(WaitFor([&] {
            for (auto& r : TestEngine::All()) {
                // A recognizer that was built but not started has no end to wait for and does not
                // hold up the teardown.
                if (r->Started() && !r->Ended()) return false;
            }
            for (auto& s : sessions) {
                // Locals of a test body are gone by now. A strong session pointer kept in the
                // fixture would keep this false until the wait times out.
                if (!s.expired()) return false;
            }
            return true;
        }));
        data::UserData::ResetForTests();
    }

    platform::engine::Player& Player() { return fixture.Player(); }
    // Steps frames until done holds; the watchdog is real time, as the engine's threads
    // run in real time while frames may be stepped much faster.
    bool WaitFor(const std::function<bool()>& done, double seconds = 10.0) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The condition is checked before a frame is stepped, so a condition that already holds
        // returns at once and leaves the player's time alone.
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            Player().StepFrame();
            // Gives the engine's threads real time to get on; without it the loop would spin
            // through frames faster than they can finish their work.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Delivers what is already queued for the main thread. It does not wait for work on other
    // threads; WaitFor is for that.
    void Step(int frames = 2) {
        for (int i = 0; i < frames; ++i) Player().StepFrame();
    }
    // Starts a session and waits for its service recognizer's session-started notice.
    std::shared_ptr<TestRecognizer> StartFromTo(const std::string& from, const std::string& to, int* index = nullptr) {
        int i = translate->StartContinuousRecognitionAsyncFromTo(from, to);
        if (index) *index = i;
        // The session-started notice arrives during these frames, so it comes before any result
        // the test feeds in later.
        Step();
        return TestEngine::Latest();
    }
    std::shared_ptr<TestRecognizer> StartBilingual(const std::string& first, const std::string& second) {
        translate->StartContinuousRecognitionAsyncBilingual(first, second);
        Step();
        return TestEngine::Latest();
    }
    // Leaves out session notices so that tests can index speech results from 0. The result is a
    // copy: callbacks that come later do not show up in it, so tests call this again after more
    // frames.
    std::vector<Note> Results() const {
        std::vector<Note> out;
        for (auto& n : notes) {
            if (n.kind != "session") out.push_back(n);
        }
        return out;
    }

    test::PlayerFixture fixture;
    Translate* translate = nullptr;
    std::vector<Note> notes;
};

TEST_F(RecognizerTest, BilingualSessionChoosesTheOtherLanguageInBothDirections) {
    auto engine = StartBilingual("zh-CN", "en-US");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->Settings().AutoDetect, (std::vector<std::string>{"zh-CN", "en-US"}));
    // The targets are the same pair in reverse order: both languages must be translated into,
    // since either may be spoken.
    EXPECT_EQ(engine->Settings().Targets, (std::vector<std::string>{"en-US", "zh-CN"}));
    EXPECT_EQ(engine->Settings().Properties.at("SpeechServiceConnection_LanguageIdMode"), "Continuous");
    EXPECT_EQ(engine->Settings().Properties.at("SpeechServiceConnection_SpeakerIdMode "), "true");

    // The service returns an entry for both targets, one of which only repeats what was said. "你好
    // 世界" equals the text once punctuation and spaces are disregarded, so the en-US entry is the
    // translation and zh-CN the source. The second final works the other way round.
    engine->Final("你好，世界。", 1'000'000, {{"en-US", "Hello, world."}, {"zh-CN", "你好 世界"}});
    engine->Final("Good morning.", 30'000'000, {{"en-US", "Good morning"}, {"zh-CN", "早上好。"}});
    Step();
    auto results = Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].kind, "recognized");
    EXPECT_EQ(results[0].translate, "Hello, world.");
    EXPECT_EQ(results[0].source, "zh-CN");
    EXPECT_EQ(results[0].target, "en-US");
    EXPECT_EQ(results[1].translate, "早上好。");
    EXPECT_EQ(results[1].source, "en-US");
    EXPECT_EQ(results[1].target, "zh-CN");
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0].kind, "session");
    EXPECT_EQ(notes[0].code, 0);
    EXPECT_EQ(notes[0].text, "SessionStarted");
}

// When the only entry repeats the text, there is no translation to report: translate and source
// are empty and target falls back to the first language of the pair, here en-US. Finals made of
// digits alone are the exception and carry the text itself as translation.
TEST_F(RecognizerTest, RepeatedTranslationsAreEmptyExceptForDigitsInFinals) {
    auto engine = StartFromTo("en-US", "es-ES");
    struct Case {
        bool final;
        std::string text;
        TranslationList translations;
        std::string translate;
    } cases[] = {
        {true, "Hello there.", {{"es-ES", "Hello  there"}}, ""},
        {false, "123", {{"es-ES", "123"}}, ""},
        {true, "123", {{"es-ES", "123"}}, "123"},
        {true, "4５6", {}, "4５6"},
        {true, "12a", {{"es-ES", "12a"}}, ""},
    };
    std::uint64_t offset = 0;
    for (auto& c : cases) {
        // A new offset puts each case at its own place in the stream. The manual clock is not
        // advanced, so the pending partial "123" is not promoted and the number of results equals
        // the number of cases.
        offset += 20'000'000;
        if (c.final) {
            engine->Final(c.text, offset, c.translations);
        } else {
            engine->Partial(c.text, offset, c.translations);
        }
    }
    Step();
    auto results = Results();
    ASSERT_EQ(results.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(results[i].kind, cases[i].final ? "recognized" : "recognizing");
        EXPECT_EQ(results[i].translate, cases[i].translate);
        EXPECT_EQ(results[i].source, "");
        EXPECT_EQ(results[i].target, "en-US");
    }
}

// With no usable translation, the heard language decides the direction. It is matched to the pair
// by language and not by region, so en-GB yields en-US. If nothing in the pair matches, the text
// language stays empty and the first of the pair becomes the target.
TEST(RecognizerChoice, AResultWithoutATranslationKeepsTheLanguageTheEngineHeard) {
    struct Case {
        std::string heard;
        TranslationList translations;
        std::string textLanguage, translateLanguage;
    } cases[] = {
        // The English model heard English; there is no English-Chinese translation.
        {"en-US", {{"en-US", "Hello there."}, {"zh-CN", ""}}, "en-US", "zh-CN"},
        {"zh-CN", {{"en-US", ""}, {"zh-CN", "你好。"}}, "zh-CN", "en-US"},
        {"en-GB", {}, "en-US", "zh-CN"},
        // Nothing said which language it was, or it was neither of the pair.
        {"", {{"en-US", "Hello there."}, {"zh-CN", ""}}, "", "zh-CN"},
        {"fr-FR", {}, "", "zh-CN"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.heard);
        platform::speech::TranslationRecognitionResult r;
        r.Reason = platform::speech::ResultReason::TranslatedSpeech;
        r.Text = c.heard.rfind("zh", 0) == 0 ? "你好。" : "Hello there.";
        r.Language = c.heard;
        r.Translations = c.translations;
        auto chosen = Recognizer::ChooseTranslation(r, {"zh-CN", "en-US"});
        EXPECT_FALSE(chosen.chosen);
        EXPECT_EQ(chosen.textLanguage, c.textLanguage);
        EXPECT_EQ(chosen.translateLanguage, c.translateLanguage);
    }
    // A translation that was made still decides.
    platform::speech::TranslationRecognitionResult r;
    // The text matches the en-US entry apart from the full stop, so that entry is the repeat and
    // zh-CN the translation. This outweighs the zh-CN in Language.
    r.Text = "Good morning.";
    r.Language = "zh-CN"; // a detection that the translation contradicts
    r.Translations = {{"en-US", "Good morning"}, {"zh-CN", "早上好。"}};
    auto chosen = Recognizer::ChooseTranslation(r, {"zh-CN", "en-US"});
    EXPECT_EQ(chosen.textLanguage, "en-US");
    EXPECT_EQ(chosen.translateLanguage, "zh-CN");
}

// For two scripts of one language, comparing the text with the entries cannot tell a repeat from a
// translation, as "你好。" is the same in both. The heard language picks the side instead, and the
// other side's entry is taken even when it equals the text.
TEST(RecognizerChoice, APairOfOneLanguageInTwoScriptsTakesTheOtherScriptsEntry) {
    struct Case {
        const char* what;
        std::string heard, text;
        TranslationList translations;
        bool chosen;
        std::string translate, textLanguage, translateLanguage;
    } cases[] = {
        {"Simplified heard", "zh-CN", "我们走吧。", {{"zh-TW", "我們走吧。"}, {"zh-CN", "我们走吧。"}}, true, "我們走吧。", "zh-CN", "zh-TW"},
        {"Traditional heard", "zh-TW", "我們走吧。", {{"zh-CN", "我们走吧。"}, {"zh-TW", "我們走吧。"}}, true, "我们走吧。", "zh-TW", "zh-CN"},
        // Written alike in both scripts: still the other side's text, not "untranslated".
        {"no character differs", "zh-CN", "你好。", {{"zh-TW", "你好。"}, {"zh-CN", "你好。"}}, true, "你好。", "zh-CN", "zh-TW"},
        // Without the other side's entry or the heard language, the general rule decides.
        {"no entry for the other", "zh-CN", "你好。", {{"zh-CN", "你好。"}}, false, "", "zh-CN", "zh-TW"},
        {"language not heard", "", "你好。", {{"zh-TW", "你好。"}}, false, "", "", "zh-CN"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::speech::TranslationRecognitionResult r;
        r.Reason = platform::speech::ResultReason::TranslatedSpeech;
        r.Text = c.text;
        r.Language = c.heard;
        r.Translations = c.translations;
        auto chosen = Recognizer::ChooseTranslation(r, {"zh-CN", "zh-TW"});
        EXPECT_EQ(chosen.chosen, c.chosen);
        EXPECT_EQ(chosen.text, c.text);
        EXPECT_EQ(chosen.translate, c.translate);
        EXPECT_EQ(chosen.textLanguage, c.textLanguage);
        EXPECT_EQ(chosen.translateLanguage, c.translateLanguage);
    }
}

// A partial stays pending until something ends its utterance. A later partial with a new offset
// after a long enough pause does so: the pending one is first reported as recognized, then the new
// one as recognizing.
TEST_F(RecognizerTest, PartialAfterAFiveSecondGapPromotesThePendingOneOnce) {
    auto engine = StartFromTo("en-US", "es-ES");
    engine->Partial("hello", 1'000'000, {{"es-ES", "hola"}});
    Step();
    Player().Manual()->Advance(5.0);
    engine->Partial("good morning", 60'000'000, {{"es-ES", "buenos días"}});
    Step();
    Player().Manual()->Advance(5.0);
    // Replaces "good morning" as the pending partial, so only this longer text is promoted when
    // "bye" arrives.
    engine->Partial("good morning all", 60'000'000, {{"es-ES", "buenos días a todos"}}); // same offset: no promotion
    Step();
    Player().Manual()->Advance(5.0);
    engine->Partial("bye", 120'000'000, {{"es-ES", "adiós"}});
    Step();
    auto results = Results();
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto& r : results) seen.emplace_back(r.kind, r.text);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"recognizing", "hello"},
                                                                      {"recognized", "hello"},
                                                                      {"recognizing", "good morning"},
                                                                      {"recognizing", "good morning all"},
                                                                      {"recognized", "good morning all"},
                                                                      {"recognizing", "bye"}}));
    // The promoted result carries the translation and languages of the pending partial, not those
    // of the partial that triggered it.
    EXPECT_EQ(results[1].translate, "hola");
    EXPECT_EQ(results[1].source, "en-US");
    EXPECT_EQ(results[1].target, "es-ES");
}

TEST_F(RecognizerTest, ShortGapDoesNotPromoteAndFinalEndsTheUtterance) {
    auto engine = StartFromTo("en-US", "es-ES");
    engine->Partial("hello", 1'000'000, {{"es-ES", "hola"}});
    Step();
    Player().Manual()->Advance(1.5);
    // The offset is new, but 1.5 s on the clock is too short a pause, so "hello" is not promoted.
    // The final then replaces the pending partial, which leaves three results and not four.
    engine->Partial("hello world", 40'000'000, {{"es-ES", "hola mundo"}});
    engine->Final("Hello world.", 40'000'000, {{"es-ES", "Hola mundo."}});
    Step();
    auto results = Results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].kind, "recognized");
    EXPECT_EQ(results[2].translate, "Hola mundo.");
    // The elapsed time runs from the utterance's first partial.
    EXPECT_GE(results[2].elapsed, 1500.0);
    // Of the allowed range 1500 ms come from the advanced clock; the rest leaves room for the few
    // frames stepped around it.
    EXPECT_LT(results[2].elapsed, 1700.0);
    auto last = translate->Recognizers()[0]->LastTranslateData();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->_isRecognized);
}

// Audio read from a file runs ahead of real time, and a busy machine stretches real time
// between two results: there the pause before a new utterance is measured in the stream.
TEST_F(RecognizerTest, AFileReadFasterThanSpokenMeasuresThePauseInTheStream) {
    struct Case {
        Recognizer::PauseClock clock;
        std::vector<std::pair<std::string, std::string>> seen;
    };
    const Case cases[] = {
        // In real time the 25 s the final took is a pause, and "hello" is reported twice.
        {Recognizer::PauseClock::RealTime,
         {{"recognizing", "hello"}, {"recognized", "hello"}, {"recognized", "Hello."}, {"recognizing", "good morning"},
          {"recognizing", "bye"}}},
        // In the stream the final follows at once; the 3 s of silence before "bye" is the pause.
        {Recognizer::PauseClock::StreamTime,
         {{"recognizing", "hello"}, {"recognized", "Hello."}, {"recognizing", "good morning"},
          {"recognized", "good morning"}, {"recognizing", "bye"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clock == Recognizer::PauseClock::RealTime ? "real time" : "stream time");
        Recognizer::SetPauseClock(c.clock);
        notes.clear();
        auto engine = StartFromTo("en-US", "es-ES");
        // Offsets and durations count 100 ns units. This partial covers 1.5 s to 4.3 s, and the
        // final starts at 1.72 s, so the stream shows no pause between them. "good morning" ends
        // at 6.72 s + 1.0 s = 7.72 s and "bye" starts at 10.72 s, which gives the 3 s pause.
        engine->Partial("hello", 15'000'000, {{"es-ES", "hola"}}, 28'000'000);
        Step();
        Player().Manual()->Advance(25.0);
        engine->Final("Hello.", 17'200'000, {{"es-ES", "Hola."}}, 27'900'000);
        Step();
        engine->Partial("good morning", 67'200'000, {{"es-ES", "buenos días"}}, 10'000'000);
        Step();
        // The manual clock has not been advanced since "good morning", so in real time this is no
        // pause and nothing is promoted.
        engine->Partial("bye", 107'200'000, {{"es-ES", "adiós"}}, 5'000'000);
        Step();
        std::vector<std::pair<std::string, std::string>> seen;
        for (auto& r : Results()) seen.emplace_back(r.kind, r.text);
        EXPECT_EQ(seen, c.seen);
        // Ends this session before the next case starts its own; the next case also clears the
        // notes, so nothing reported here is counted there.
        translate->StopAllContinuousRecognitions();
        Step();
    }
    // The setting is static and outlives this test; the other pause tests rely on real time.
    Recognizer::SetPauseClock(Recognizer::PauseClock::RealTime);
}

// A no-match ends the pending utterance without any pause on the clock. The second one finds
// nothing pending and adds no result.
TEST_F(RecognizerTest, NoMatchPromotesThePendingPartial) {
    auto engine = StartFromTo("en-US", "es-ES");
    engine->Partial("maybe", 1'000'000, {{"es-ES", "quizás"}});
    engine->NoMatch(2'000'000);
    engine->NoMatch(3'000'000);
    Step();
    auto results = Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].kind, "recognized");
    EXPECT_EQ(results[1].text, "maybe");
}

TEST_F(RecognizerTest, PauseReportsThePendingPartialAtOnceAndIgnoresPartialsUntilResumed) {
    int index = -1;
    auto engine = StartFromTo("en-US", "es-ES", &index);
    engine->Partial("one two", 1'000'000, {{"es-ES", "uno dos"}});
    Step();
    notes.clear();
    translate->PauseRecognize(index);
    ASSERT_EQ(Results().size(), 1u); // synchronously, no frame needed
    EXPECT_EQ(Results()[0].kind, "recognized");
    EXPECT_EQ(Results()[0].text, "one two");

    engine->Partial("ignored", 20'000'000, {{"es-ES", "ignorado"}});
    // Only partials are dropped while paused; a final still reaches the subscribers.
    engine->Final("Kept.", 20'000'000, {{"es-ES", "Guardado."}});
    Step();
    auto results = Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].kind, "recognized");
    EXPECT_EQ(results[1].text, "Kept.");

    // Nothing pending: pausing again reports nothing.
    notes.clear();
    translate->PauseRecognize(index);
    EXPECT_TRUE(Results().empty());
    EXPECT_TRUE(translate->Recognizers()[0]->IsPaused());

    translate->ResumeRecognize(index);
    engine->Partial("back", 40'000'000, {{"es-ES", "de vuelta"}});
    Step();
    ASSERT_EQ(Results().size(), 1u);
    EXPECT_EQ(Results()[0].kind, "recognizing");
    EXPECT_EQ(Results()[0].text, "back");
}

// Stopping does its visible part inside the call: the pending partial is reported, the push stream
// closed, the session removed and the shared target list cleared. Ending the service recognizer
// takes longer and is waited for separately.
TEST_F(RecognizerTest, StopDeliversThePendingPartialBeforeTheServiceStops) {
    int index = -1;
    auto engine = StartFromTo("en-US", "es-ES", &index);
    std::vector<std::uint8_t> audio(3200, 0);
    translate->PushData(index, audio);
    EXPECT_EQ(engine->Stream()->BytesWritten(), 3200u);
    engine->Partial("almost done", 1'000'000, {{"es-ES", "casi listo"}});
    Step();
    notes.clear();
    translate->StopContinuousRecognitionAsync(index);
    ASSERT_EQ(Results().size(), 1u);
    EXPECT_EQ(Results()[0].kind, "recognized");
    EXPECT_EQ(Results()[0].text, "almost done");
    EXPECT_FALSE(engine->Ended()); // the service stops afterwards
    EXPECT_TRUE(engine->Stream()->IsClosed());
    EXPECT_TRUE(translate->Recognizers().empty());
    EXPECT_TRUE(translate->config->TargetLanguages().empty());
    ASSERT_TRUE(WaitFor([&] { return engine->Ended(); }));
    // An index past the end does nothing.
    translate->StopContinuousRecognitionAsync(3);
}

TEST_F(RecognizerTest, ErrorInFromToSessionRebuildsWithoutDetectionAndKeepsReporting) {
    auto first = StartFromTo("ja-JP", "en-US");
    auto session = translate->Recognizers()[0];
    first->Error("connection reset");
    Step();
    EXPECT_FALSE(session->HasServiceRecognizer()); // released, waiting 100 ms
    // Waiting for the count alone is not enough: the session must also have taken the replacement
    // as its own before its settings and stream are compared.
    ASSERT_TRUE(WaitFor([&] { return TestEngine::Count() == 2 && session->HasServiceRecognizer(); }));
    auto second = TestEngine::Latest();
    ASSERT_NE(second, first);
    EXPECT_TRUE(first->Ended());
    EXPECT_TRUE(second->Settings().AutoDetect.empty());
    EXPECT_EQ(second->Settings().Language, "ja-JP");
    // Callers keep pushing audio under the same index, so the replacement has to read from the
    // stream they already write to.
    EXPECT_EQ(second->Stream(), first->Stream()); // the same push stream
    Step();
    auto errors = std::count_if(notes.begin(), notes.end(), [](const Note& n) { return n.kind == "session" && n.code == 1; });
    EXPECT_EQ(errors, 1);
    auto error = std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.code == 1; });
    ASSERT_NE(error, notes.end());
    EXPECT_EQ(error->text, "connection reset");

    second->Partial("こんにちは", 1'000'000, {{"en-US", "Hello"}});
    Step();
    auto results = Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].translate, "Hello");
    // No language was reported as heard; the source follows from the chosen en-US translation,
    // being the other side of the pair.
    EXPECT_EQ(results[0].source, "ja-JP");
}

TEST_F(RecognizerTest, StopDuringTheRebuildPauseBuildsNoReplacement) {
    auto first = StartFromTo("en-US", "es-ES");
    first->Error("gone");
    Step();
    translate->StopAllContinuousRecognitions();
    // Five times the 100 ms pause, so a replacement that was still scheduled would have been built
    // by now and the count would be 2.
    Player().StepFor(0.5);
    EXPECT_EQ(TestEngine::Count(), 1u);
}

TEST_F(RecognizerTest, EndOfStreamIsReportedAsCodeTwo) {
    auto engine = StartFromTo("en-US", "es-ES");
    engine->EndOfStream();
    Step();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().kind, "session");
    EXPECT_EQ(notes.back().code, 2);
    EXPECT_EQ(notes.back().text, "EndOfStream");
}

// Starting a session adds its target to the shared configuration, and the recognizer keeps the
// list as it stood at that moment. Hence the second has both targets while the first still shows
// only en-US.
TEST_F(RecognizerTest, TwoSessionsShareTheTargetListOfOneConfiguration) {
    auto first = StartFromTo("zh-CN", "en-US");
    auto second = StartFromTo("en-US", "zh-CN");
    EXPECT_EQ(first->Settings().Targets, (std::vector<std::string>{"en-US"}));
    EXPECT_EQ(second->Settings().Targets, (std::vector<std::string>{"en-US", "zh-CN"}));
    EXPECT_EQ(second->Settings().Language, "en-US");
    EXPECT_EQ(translate->Recognizers().size(), 2u);
    translate->StopContinuousRecognitionAsync(0);
    // Stopping one session clears the list for the whole configuration, although the other session
    // is still running.
    EXPECT_TRUE(translate->config->TargetLanguages().empty());
    EXPECT_EQ(translate->Recognizers().size(), 1u);
    // Indexes are positions in the list, so after session 0 is removed the second session is found
    // at 0. An index kept from before the stop would point past the end.
    EXPECT_EQ(translate->Recognizers()[0]->CurrentLanguage()[0], "en-US");
}

TEST_F(RecognizerTest, SubscribersAddedLaterDoNotReachRunningSessions) {
    auto engine = StartFromTo("en-US", "es-ES");
    int late = 0;
    translate->OnRecognized.Add([&](auto&, auto&, auto&, auto&, double, auto&) { ++late; });
    engine->Final("Hi.", 1'000'000, {{"es-ES", "Hola."}});
    Step();
    // The fixture's own handler, added before the start, still receives the final, which shows
    // that it was delivered.
    EXPECT_EQ(late, 0);
    EXPECT_EQ(Results().size(), 1u);
}

TEST_F(RecognizerTest, CloudServiceThatCannotBeReachedEndsInAnErrorNotice) {
    platform::speech::CloudOptions options;
    options.Endpoint = "ws://127.0.0.1:1/stt/speech/universal/v2"; // nothing listens on port 1
    platform::speech::SetCloudOptions(options);
    data::UserData::SetSpeechRegion("westeurope");
    // Drops the present configuration so that the session starts with one made after the region
    // was changed.
    translate->config.reset();
    translate->StartContinuousRecognitionAsyncFromTo("en-US", "es-ES");
    // The connection attempt runs in real time on other threads, so a fixed number of frames would
    // not be enough here.
    ASSERT_TRUE(WaitFor([&] { return std::any_of(notes.begin(), notes.end(), [](const Note& n) { return n.code == 1; }); }));
    auto error = std::find_if(notes.begin(), notes.end(), [](const Note& n) { return n.code == 1; });
    EXPECT_NE(error->text.find("Unable to contact server"), std::string::npos);
    // Puts the default options back, since they are set through a free function and would
    // otherwise stay in force after this test.
    platform::speech::SetCloudOptions({});
}

} // namespace
