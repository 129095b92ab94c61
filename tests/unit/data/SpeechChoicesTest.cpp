// The speech engine and recognition model a user picks: stored in the profile's settings,
// handed to the engines at once and again after a restart, bad values refused or kept
// aside untouched; whether a model is on the device.
#include <gtest/gtest.h>

#include "DataFixture.h"
#include "data/SpeechChoices.h"
#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/Files.h"

namespace parlivo::test {
namespace {

using data::SpeechChoices;
using platform::speech::NeuralModels;
using platform::speech::SpeechEngines;

// The engine override lives in SpeechEngines itself, not in the profile, so the destructor clears
// it. Without that, the "scripted" override set at the end of the restart test would decide the
// engine in whatever test runs next in the same process.
class SpeechChoicesTest : public DataTest {
protected:
    ~SpeechChoicesTest() override { SpeechEngines::SetOverride(""); }
    // Asks the fixture again at each call instead of keeping a reference, so a check made after
    // Restart() reads the settings of the profile the fixture holds at that moment.
    platform::store::SettingsStore& Settings() { return fixture.Profile().Settings(); }
};

// Apply() runs on an empty store here, which leaves the user's choice empty, and EngineForRegion
// then falls through to what the region asks for.
TEST_F(SpeechChoicesTest, ANewProfileLeavesTheEngineToTheRegionAndUsesTheDefaultModel) {
    SpeechChoices::Apply();
    EXPECT_EQ(SpeechChoices::Engine(), "");
    EXPECT_EQ(SpeechEngines::UserChoice(), "");
    EXPECT_EQ(SpeechEngines::EngineForRegion("offline"), "offline");
    EXPECT_EQ(SpeechChoices::RecognitionModel(), "openai/whisper-base");
    EXPECT_EQ(NeuralModels::RecognitionModel(), "openai/whisper-base");
    // The key checks come last on purpose: a getter that wrote its default back to the store would
    // be caught here.
    EXPECT_FALSE(Settings().HasKey(SpeechChoices::EngineKey)) << "reading stores nothing";
    EXPECT_FALSE(Settings().HasKey(SpeechChoices::ModelKey));
}

TEST_F(SpeechChoicesTest, ChoicesApplyAtOnceAndAgainAfterARestart) {
    struct Case {
        const char* engine;
        const char* model;
        // The engine expected for a region named "offline", and below it the one expected for a
        // real cloud region such as "westeurope". The two differ only for the "cloud" row.
        const char* inUseForOfflineRegion;
        const char* inUseForCloudRegion;
    };
    // The cloud only where the region names one: the backend's "offline" region keeps its engine.
    for (auto c : {Case{"neural", "openai/whisper-tiny", "neural", "neural"},
                   Case{"offline", "openai/whisper-small", "offline", "offline"},
                   Case{"cloud", "openai/whisper-base", "offline", "cloud"}}) {
        SCOPED_TRACE(c.engine);
        // No Apply() stands between the setters and the checks after them, so the setters
        // themselves have to hand the values to the engines as well as store them.
        ASSERT_TRUE(SpeechChoices::SetEngine(c.engine));
        ASSERT_TRUE(SpeechChoices::SetRecognitionModel(c.model));
        EXPECT_EQ(SpeechEngines::UserChoice(), c.engine);
        EXPECT_EQ(SpeechEngines::EngineForRegion("offline"), c.inUseForOfflineRegion);
        EXPECT_EQ(SpeechEngines::EngineForRegion("westeurope"), c.inUseForCloudRegion);
        EXPECT_EQ(NeuralModels::RecognitionModel(), c.model);

        // Drops what the process holds while the store stays. The empty choice right after it
        // proves that the later values come from Apply() reading the settings, not from memory
        // left over by the setters.
        Restart();
        EXPECT_EQ(SpeechEngines::UserChoice(), "") << "a fresh process knows nothing before start-up";
        SpeechChoices::Apply();
        EXPECT_EQ(SpeechEngines::UserChoice(), c.engine);
        EXPECT_EQ(SpeechEngines::EngineForRegion("offline"), c.inUseForOfflineRegion);
        EXPECT_EQ(NeuralModels::RecognitionModel(), c.model);
        EXPECT_EQ(Settings().GetString(SpeechChoices::EngineKey), c.engine);
        EXPECT_EQ(Settings().GetString(SpeechChoices::ModelKey), c.model);
    }
    // The --engine option still wins over the user's choice.
    SpeechEngines::SetOverride("scripted");
    // The last row left "cloud" chosen, which gives "offline" for this region, so "scripted" can
    // only come from the override.
    EXPECT_EQ(SpeechEngines::EngineForRegion("offline"), "scripted");
}

// First half: the setters refuse bad values and change neither the store nor the engines. Second
// half: Apply() meets bad values already in the store and must not overwrite them.
TEST_F(SpeechChoicesTest, ValuesThatAreNoChoiceAreRefusedAndStoredOnesKept) {
    ASSERT_TRUE(SpeechChoices::SetEngine("neural"));
    ASSERT_TRUE(SpeechChoices::SetRecognitionModel("openai/whisper-small"));
    // "scripted" works as an override but is not a choice a user may store, and "Neural" shows
    // that case counts.
    for (const char* engine : {"", "scripted", "Neural", "quantum"}) {
        EXPECT_FALSE(SpeechChoices::SetEngine(engine)) << engine;
    }
    // The short name "tiny" is refused although "openai/whisper-tiny" is accepted, and so is a
    // known name behind "../": the full name has to match.
    for (const char* model : {"", "tiny", "openai/whisper-large-v3", "../openai/whisper-base"}) {
        EXPECT_FALSE(SpeechChoices::SetRecognitionModel(model)) << model;
    }
    EXPECT_EQ(Settings().GetString(SpeechChoices::EngineKey), "neural");
    EXPECT_EQ(Settings().GetString(SpeechChoices::ModelKey), "openai/whisper-small");
    EXPECT_EQ(SpeechEngines::UserChoice(), "neural");
    EXPECT_EQ(NeuralModels::RecognitionModel(), "openai/whisper-small");

    // A store holding values this version does not know (a later one wrote them): they stay,
    // the region and the default model serve, and the log says so.
    Settings().SetString(SpeechChoices::EngineKey, "satellite");
    Settings().SetString(SpeechChoices::ModelKey, "openai/whisper-medium");
    // Clears the "neural" choice still held in the process; otherwise the empty choice expected
    // below could not be told from a stale one.
    Restart();
    // Has to exist before Apply(), which writes the two messages looked for below.
    LogCapture log;
    SpeechChoices::Apply();
    EXPECT_EQ(SpeechEngines::UserChoice(), "");
    EXPECT_EQ(NeuralModels::RecognitionModel(), "openai/whisper-base");
    EXPECT_TRUE(log.Has("stored speechEngine is not one of the choices, left as it is: satellite"));
    EXPECT_TRUE(log.Has("stored speechModel is not one of the choices, left as it is: openai/whisper-medium"));
    EXPECT_EQ(Settings().GetString(SpeechChoices::EngineKey), "satellite");
    EXPECT_EQ(Settings().GetString(SpeechChoices::ModelKey), "openai/whisper-medium");
}

TEST_F(SpeechChoicesTest, AModelIsOnTheDeviceOnlyWithAllItsFiles) {
    TempDir hub, user;
    // Points the Hugging Face cache at an empty folder. HF_HUB_CACHE is unset because it takes
    // precedence over HF_HOME, and offline mode keeps the network out, so a model already cached
    // on the machine cannot change the result.
    ScopedEnv env("HF_HOME", hub.Path().string());
    env.Unset("HF_HUB_CACHE");
    env.Set("HF_HUB_OFFLINE", "1");
    platform::models::ModelStore::SetDefaultUserFolder(user.Path());
    const auto& required = platform::models::WhisperFiles().Required;
    auto folder = user.Path() / "openai" / "whisper-tiny";
    std::filesystem::create_directories(folder);
    // Writes all required files but the last: with n names, indexes 0 to n-2. The condition i + 1
    // < size also holds up for an empty list, where size - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < required.size(); ++i) platform::store::WriteFileAtomic(folder / required[i], "{}");
    EXPECT_FALSE(SpeechChoices::ModelOnDevice("openai/whisper-tiny")) << "one file is missing";
    // The last file alone turns the answer to true. Its content is a bare "{}" like the others, so
    // the check goes by the files being there, not by a loadable model.
    platform::store::WriteFileAtomic(folder / required.back(), "{}");
    EXPECT_TRUE(SpeechChoices::ModelOnDevice("openai/whisper-tiny"));
    EXPECT_FALSE(SpeechChoices::ModelOnDevice("openai/whisper-base"));
    EXPECT_FALSE(SpeechChoices::ModelOnDevice("not a model"));
    // The user folder is process-wide and the temporary one goes away with this test, so it is
    // reset for the tests that follow.
    platform::models::ModelStore::SetDefaultUserFolder({});
}

TEST_F(SpeechChoicesTest, BackTranslationIsOnForTheNeuralEngineUntilTheUserChooses) {
    struct Case {
        const char* stored; // nullptr: never chosen
        bool neural, offline, cloud;
    };
    // "yes" is neither "on" nor "off", so it behaves like no choice at all: true for the neural
    // engine, false for the other two, while the stored text stays "yes".
    for (auto c : {Case{nullptr, true, false, false}, Case{"on", true, true, true}, Case{"off", false, false, false},
                   Case{"yes", true, false, false}}) {
        SCOPED_TRACE(c.stored ? c.stored : "never chosen");
        // The null row needs the key to be absent, not empty; deleting it keeps that row
        // independent of its place in the list.
        if (c.stored) Settings().SetString(SpeechChoices::BackTranslationKey, c.stored);
        else Settings().DeleteKey(SpeechChoices::BackTranslationKey);
        EXPECT_EQ(SpeechChoices::BackTranslation("neural"), c.neural);
        EXPECT_EQ(SpeechChoices::BackTranslation("offline"), c.offline);
        EXPECT_EQ(SpeechChoices::BackTranslation("cloud"), c.cloud);
        EXPECT_EQ(Settings().HasKey(SpeechChoices::BackTranslationKey), c.stored != nullptr) << "reading stores nothing";
        if (c.stored) EXPECT_EQ(Settings().GetString(SpeechChoices::BackTranslationKey), c.stored) << "an unknown value is kept";
    }
    // A choice lasts across a restart.
    SpeechChoices::SetBackTranslation(false);
    Restart();
    // Both restart checks ask the engine whose default is the opposite of the stored value: neural
    // defaults to on and reads false, offline defaults to off and reads true. No Apply() is
    // needed, since the value is read from the settings.
    EXPECT_FALSE(SpeechChoices::BackTranslation("neural"));
    SpeechChoices::SetBackTranslation(true);
    Restart();
    EXPECT_TRUE(SpeechChoices::BackTranslation("offline"));
}

} // namespace
} // namespace parlivo::test
