// The speech part of the Settings tab and the model download sheet, headless, against a
// loopback stand-in hub: choices stored and applied as they are tapped, each model's size
// and place, the sheet's progress, Cancel, a failure with Retry, and the sheet closing once
// the model is on the device.
#include <gtest/gtest.h>

#include <random>

#include "ScreenTestSupport.h"
#include "data/SpeechChoices.h"
#include "data/UserData.h"
#include "platform/models/ModelStore.h"
#include "platform/speech/NeuralModels.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/SettingsStore.h"
#include "screens/ModelDownloadView.h"
#include "screens/SettingsLayout.h"
#include "screens/SpeechSettingsSection.h"
#include "support/HubStandIn.h"
#include "ui/UIViewExtensions.h"
#include "unit/ui/UiFixture.h"

namespace parlivo::test {
namespace {

using data::SpeechChoices;
using platform::speech::NeuralModels;
using screens::ModelDownloadView;
using namespace platform::ui;

// The generator starts from a fixed seed, so the same n gives the same bytes on every run. Zero
// bytes can occur, so the content has to be handled by its length and not as a C string.
std::string Bytes(std::size_t n) {
    std::mt19937 rng(11);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Takes the content by value and moves it on, so the 3 MB made by Bytes are not copied again here.
// Fields not set, such as status, keep HubFile's own defaults.
HubFile Served(std::string content, bool lfs, int chunkDelayMs = 0) {
    HubFile f;
    f.content = std::move(content);
    f.lfs = lfs;
    f.chunkDelayMs = chunkDelayMs;
    return f;
}

// Gives each test an attached Settings tab, a hub that serves one model, the offline region and no
// stored choice. Tests act through clicks or static calls, then read the labels, the store and the
// static download state; view and section are plain pointers the fixture does not delete.
class SpeechSettings : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        // The hub client is pointed at the loopback hub before the tab is attached, because the
        // section asks for model sizes by itself. HF_HUB_OFFLINE is taken out so that a machine
        // that has it set does not stop these requests.
        hubEnv.Set("HF_ENDPOINT", hub.Endpoint());
        hubEnv.Unset("HF_HUB_OFFLINE");
        hubEnv.Set("HF_HUB_ETAG_TIMEOUT", "5");
        hubEnv.Set("HF_HUB_DOWNLOAD_TIMEOUT", "5");
        // What the next three calls clear is static and outlives a fixture. Without them a size or
        // a choice from an earlier test could show here, and the result would depend on the order
        // of the tests.
        platform::models::ModelStore::SetDefaultUserFolder({});
        ModelDownloadView::ForgetProbedBytesForTests();
        data::SpeechChoices::ResetForTests();
        data::UserData::SetSpeechRegion("offline");
        // The weights come slowly (16 KiB every 25 ms, about 0.6 MB/s): a download is seen
        // moving, and can be cancelled, long before its end.
        hub.Add(Tiny, "config.json", Served("{\"model_type\": \"whisper\"}", false));
        hub.Add(Tiny, "generation_config.json", Served("{}", false));
        hub.Add(Tiny, "tokenizer.json", Served("{}", false));
        // The 3,000,000 bytes make 184 pieces of 16 KiB, so the whole takes about 4.6 seconds.
        // Tests that look at progress, press Cancel or hide the sheet have to do so within that
        // time; a larger delay or size gives them more room.
        hub.Add(Tiny, "model.safetensors", Served(Bytes(3'000'000), true, 25));
        tab = std::make_shared<Element>();
        manager->Root()->Add(tab);
        view = screens::SettingsLayout::Attach(*tab);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests use view and
        // section without checking them; TearDown still runs.
        ASSERT_NE(view, nullptr);
        Player().StepFrame();
        section = view->HostNode()->GetComponent<screens::SpeechSettingsSection>();
        ASSERT_NE(section, nullptr);
        ASSERT_TRUE(section->HasStarted());
    }
    void TearDown() override {
        // The download is static and would run on into the next test, while this fixture's hub is
        // destroyed after TearDown. Cancelling may not end it at once, so frames are stepped until
        // it is no longer Running, and only then are the choices reset and the base torn down.
        NeuralModels::CancelDownload();
        StepUntil(Player(), [] { return NeuralModels::CurrentDownload().State != NeuralModels::DownloadState::Running; });
        data::SpeechChoices::ResetForTests();
        data::UserData::SetSpeechRegion("");
        UiFixture::TearDown();
    }
    // Without within, the whole Settings view is searched. Model rows need the second form: each
    // has its own model-caption and model-state, so those names are unique only inside a row.
    template <typename T = Element>
    T* E(const std::string& name, Element* within = nullptr) {
        return within ? Q<T>(within, name) : ui::Q<T>(view, name);
    }
    bool Checked(const std::string& row) { return E(row)->GetAttribute("checked") == "true"; }
    std::string ModelLine(const std::string& row, const char* part) { return E<Label>(part, E(row))->Text(); }
    bool Shown(Element* e) { return e && !e->DisplayIsNone(); }

    static constexpr const char* Tiny = "openai/whisper-tiny";
    HubStandIn hub;
    std::shared_ptr<Element> tab;
    screens::SettingsTabView* view = nullptr;
    screens::SpeechSettingsSection* section = nullptr;
    // Built with the fixture, before SetUp attaches the tab, so the layout test can search what
    // was logged while the views were bound.
    LogCapture log;
};

TEST_F(SpeechSettings, LayoutsHaveEveryNameTheirViewsBind) {
    ASSERT_NE(section->Binder(), nullptr);
    // Comparing with an empty vector prints the missing names when the check fails.
    EXPECT_EQ(section->Binder()->Missing(), std::vector<std::string>{});
    auto* sheet = ModelDownloadView::Open(Tiny);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->Binder()->Missing(), std::vector<std::string>{});
    EXPECT_FALSE(log.Has("lacks the elements"));
}

TEST_F(SpeechSettings, ChoicesAreStoredAndAppliedAsTheyAreTapped) {
    // Nothing picked: the region's engine is the one checked, and it is the one in use.
    EXPECT_TRUE(Checked("speech-engine-offline"));
    EXPECT_FALSE(Checked("speech-engine-neural"));
    EXPECT_TRUE(Checked("speech-model-base")) << "the default model";
    EXPECT_EQ(E<Label>("speech-engine-now")->Text(), "Basic offline");

    // The choice has to reach the store, the engine and the row with the click alone; there is no
    // save step.
    panel->Click(E("speech-engine-cloud"));
    EXPECT_EQ(platform::store::SettingsStore::Current()->GetString(SpeechChoices::EngineKey), "cloud");
    EXPECT_EQ(platform::speech::SpeechEngines::UserChoice(), "cloud");
    EXPECT_TRUE(Checked("speech-engine-cloud"));
    EXPECT_FALSE(Checked("speech-engine-offline"));
    // The backend's region names no cloud region: the offline engine goes on, and a note says why.
    EXPECT_EQ(E<Label>("speech-engine-now")->Text(), "Basic offline");
    EXPECT_TRUE(Shown(E("speech-engine-note")));

    // A model picked while the device's engine is not in use downloads nothing.
    panel->Click(E("speech-model-small"));
    EXPECT_EQ(NeuralModels::RecognitionModel(), "openai/whisper-small");
    EXPECT_EQ(platform::store::SettingsStore::Current()->GetString(SpeechChoices::ModelKey), "openai/whisper-small");
    EXPECT_TRUE(Checked("speech-model-small"));
    EXPECT_FALSE(Checked("speech-model-base"));
    EXPECT_EQ(ModelDownloadView::Current(), nullptr);
    // The state is static and may be Cancelled or Done from an earlier test, so only Running is
    // ruled out.
    EXPECT_NE(NeuralModels::CurrentDownload().State, NeuralModels::DownloadState::Running);
    // Only GET is counted: HEAD requests for the sizes may already have been made.
    EXPECT_EQ(hub.Count("GET"), 0u);
}

TEST_F(SpeechSettings, TheBackTranslationToggleFollowsTheEngineUntilTheUserChooses) {
    auto* toggle = E<Toggle>("speech-back-translation");
    auto* store = platform::store::SettingsStore::Current();
    EXPECT_FALSE(toggle->IsOn()) << "off at first on the offline engine";
    panel->Click(E("speech-engine-neural"));
    // The toggle is read after 0.6 seconds so that the section has refreshed in between.
    Player().StepFor(0.6);
    EXPECT_TRUE(toggle->IsOn()) << "on at first on the device's engine";
    // Showing a default must not store it; a stored key would count as the user's choice and stop
    // the toggle following the engine.
    EXPECT_FALSE(store->HasKey(SpeechChoices::BackTranslationKey));

    panel->ChangeValue(toggle, "false");
    EXPECT_EQ(store->GetString(SpeechChoices::BackTranslationKey), "off");
    Player().StepFor(0.6);
    EXPECT_FALSE(toggle->IsOn()) << "the choice holds through the next refresh";
    // The offline engine's own default is off, so on can only come from the stored choice.
    panel->Click(E("speech-engine-offline"));
    panel->ChangeValue(toggle, "true");
    Player().StepFor(0.6);
    EXPECT_TRUE(toggle->IsOn()) << "once chosen, on for the offline engine too";
    EXPECT_EQ(store->GetString(SpeechChoices::BackTranslationKey), "on");
}

TEST_F(SpeechSettings, ModelRowsShowSizeSpeedAndPlace) {
    // The stand-in hub has the tiny model only: its size is the hub's, the others' the known ones.
    ASSERT_TRUE(StepUntil(Player(), [&] { return ModelLine("speech-model-tiny", "model-caption").find(" 3 MB") != std::string::npos; }))
        << ModelLine("speech-model-tiny", "model-caption");
    EXPECT_EQ(ModelLine("speech-model-tiny", "model-caption"), "tiny · 3 MB · fastest, least accurate");
    EXPECT_EQ(ModelLine("speech-model-base", "model-caption"), "base · 290 MB · fast, accurate");
    EXPECT_EQ(ModelLine("speech-model-small", "model-caption"), "small · 967 MB · slowest, most accurate");
    for (const char* row : {"speech-model-tiny", "speech-model-base", "speech-model-small"}) {
        EXPECT_EQ(ModelLine(row, "model-state"), "Not downloaded yet") << row;
    }
    EXPECT_EQ(hub.Count("GET"), 0u) << "sizes are asked with HEAD requests only";
    ui::Lang::SwitchLanguage("zh", true);
    Player().StepFrame();
    EXPECT_EQ(ModelLine("speech-model-tiny", "model-caption"), "微型 · 3 MB · 最快，准确度最低");
    EXPECT_EQ(ModelLine("speech-model-tiny", "model-state"), "尚未下载");
}

TEST_F(SpeechSettings, TheSheetFollowsTheDownloadAndCancelStopsIt) {
    // Tiny is picked first because the default, base, is not on the hub.
    panel->Click(E("speech-model-tiny"));
    EXPECT_EQ(ModelDownloadView::Current(), nullptr) << "the offline engine is in use";
    panel->Click(E("speech-engine-neural"));
    auto* sheet = ModelDownloadView::Current();
    ASSERT_NE(sheet, nullptr) << "choosing the device's engine without its model shows the download";
    EXPECT_EQ(sheet->Model(), Tiny);
    EXPECT_EQ(E<Label>("speech-engine-now")->Text(), "Basic offline, until the model is downloaded");
    auto* amount = Q<Label>(sheet->Root(), "model-download-amount");
    auto* bar = Q<Element>(sheet->Root(), "model-download-bar");
    auto* fill = Q<Element>(sheet->Root(), "model-download-fill");
    ASSERT_TRUE(amount && bar && fill);
    ASSERT_TRUE(StepUntil(Player(), [&] { return amount->Text().find(" MB/s") != std::string::npos; })) << amount->Text();
    EXPECT_NE(amount->Text().find(" MB of 3 MB"), std::string::npos) << amount->Text();
    EXPECT_TRUE(Shown(Q<Element>(sheet->Root(), "model-download-notice")));
    EXPECT_FALSE(Shown(Q<Element>(sheet->Root(), "btn-download-retry")));
    EXPECT_EQ(Q<Label>(sheet->Root(), "model-download-name")->Text(), "whisper-tiny · 3 MB");
    ASSERT_TRUE(StepUntil(Player(), [&] { return bar->GetAttribute("progress") != "0"; }));
    // Both are read with no frame between them, so they must agree: a progress of 12 means a width
    // of 12%.
    EXPECT_EQ(fill->GetStyle("width"), *bar->GetAttribute("progress") + "%");
    ASSERT_TRUE(StepUntil(Player(), [&] { return ModelLine("speech-model-tiny", "model-state").starts_with("Downloading, "); }));

    panel->Click(Q<Element>(sheet->Root(), "btn-download-cancel"));
    ASSERT_TRUE(StepUntil(Player(), [] { return ModelDownloadView::Current() == nullptr; }));
    EXPECT_EQ(NeuralModels::CurrentDownload().State, NeuralModels::DownloadState::Cancelled);
    EXPECT_FALSE(SpeechChoices::ModelOnDevice(Tiny));
    ASSERT_TRUE(StepUntil(Player(), [&] { return ModelLine("speech-model-tiny", "model-state") == "Not downloaded yet"; }));
}

TEST_F(SpeechSettings, AFailureShowsItsLineAndRetryFinishesTheDownload) {
    // The refusal is set before the engine is chosen, as choosing it starts the download. The
    // delay of 0 stays in force after the second Update, so the retry does not take the 4.6
    // seconds.
    hub.Update(Tiny, "model.safetensors", [](HubFile& f) {
        f.status = 403;
        f.chunkDelayMs = 0;
    });
    panel->Click(E("speech-model-tiny"));
    panel->Click(E("speech-engine-neural"));
    auto* sheet = ModelDownloadView::Current();
    ASSERT_NE(sheet, nullptr);
    auto* error = Q<Label>(sheet->Root(), "model-download-error");
    auto* retry = Q<Element>(sheet->Root(), "btn-download-retry");
    ASSERT_TRUE(StepUntil(Player(), [&] { return Shown(error); }));
    EXPECT_NE(error->Text().find(Tiny), std::string::npos) << "the line names the model: " << error->Text();
    EXPECT_EQ(error->Text().find('\n'), std::string::npos);
    EXPECT_TRUE(Shown(retry));
    EXPECT_FALSE(Shown(Q<Element>(sheet->Root(), "model-download-notice")));
    EXPECT_EQ(Q<Label>(sheet->Root(), "btn-download-cancel-text")->Text(), "Close");

    hub.Update(Tiny, "model.safetensors", [](HubFile& f) { f.status = 0; });
    panel->Click(retry);
    ASSERT_TRUE(StepUntil(Player(), [] { return ModelDownloadView::Current() == nullptr; }, 20));
    EXPECT_EQ(NeuralModels::CurrentDownload().State, NeuralModels::DownloadState::Done);
    EXPECT_TRUE(SpeechChoices::ModelOnDevice(Tiny));
    EXPECT_EQ(manager->ToastLabel()->Text(), "The speech model is ready; new conversations use it");
    Player().StepFor(0.6);
    EXPECT_EQ(ModelLine("speech-model-tiny", "model-state"), "On this device");
    EXPECT_EQ(E<Label>("speech-engine-now")->Text(), "On this device");
    // With the model here, neither Settings nor a new session shows the sheet again.
    panel->Click(E("speech-engine-neural"));
    EXPECT_FALSE(ModelDownloadView::ShowIfMissing());
    EXPECT_EQ(ModelDownloadView::Current(), nullptr);
}

TEST_F(SpeechSettings, ASessionOnTheDeviceEngineWithoutItsModelShowsTheSheet) {
    EXPECT_FALSE(ModelDownloadView::ShowIfMissing()) << "the offline engine needs no model";
    // The choices are set directly and not by a click, so it is ShowIfMissing that has to open the
    // sheet.
    SpeechChoices::SetRecognitionModel(Tiny);
    SpeechChoices::SetEngine("neural");
    EXPECT_TRUE(ModelDownloadView::ShowIfMissing());
    auto* sheet = ModelDownloadView::Current();
    ASSERT_NE(sheet, nullptr);
    // Waiting for the first GET of the weights makes the count at the end meaningful: it is 1
    // already, and a second download would raise it.
    ASSERT_TRUE(StepUntil(Player(), [&] { return hub.Count("GET", "model.safetensors") == 1; }));
    EXPECT_EQ(NeuralModels::CurrentDownload().Model, Tiny);
    // Hidden, the download goes on; a second session start shows the same download again.
    panel->Click(Q<Element>(sheet->Root(), "btnClose"));
    EXPECT_TRUE(sheet->IsDestroyed());
    Player().StepFrame();
    EXPECT_EQ(NeuralModels::CurrentDownload().State, NeuralModels::DownloadState::Running);
    EXPECT_TRUE(ModelDownloadView::ShowIfMissing());
    EXPECT_EQ(hub.Count("GET", "model.safetensors"), 1u) << "one download, not a second";
}

} // namespace
} // namespace parlivo::test
