#pragma once
#include <gtest/gtest.h>

#include "support/ScopedEnv.h"
#include "support/TestSupport.h"
#include "app/InstallLayers.h"
#include "app/SceneManager.h"
#include "app/UIController.h"
#include "platform/engine/DeviceServices.h"
#include "platform/engine/SceneObject.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TestPanel.h"
#include "platform/ui/VisualTreeAsset.h"
#include "screens/HomeView.h"
#include "speech/MainController.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::test {

// A device whose system language a test chooses.
class FakeDevice final : public platform::engine::DeviceServices {
public:
    std::string language;
    platform::engine::DeviceResult CopyToClipboard(const std::string&) override { return {}; }
    platform::engine::DeviceResult ShareFile(const platform::engine::ShareRequest&) override { return {}; }
    platform::engine::DeviceResult OpenUrl(const std::string&) override { return {}; }
    std::string SystemLanguage() override { return language; }
    platform::engine::DeviceResult KeepScreenOn(bool) override { return {}; }
};

// The app's start-up without a page: the scene template, SceneManager, the controller and
// the state machine, driven by a manual clock; the test panel stands in for the page.
class UiFixture : public ::testing::Test {
protected:
    void SetUp() override { Start(); }

    void Start(const std::string& systemLanguage = "en-US") {
        platform::ui::Screen::Reset();
        ui::Lang::ResetForTests();
        ui::UIView::globalID = 1;
        device = std::make_shared<FakeDevice>();
        device->language = systemLanguage;
        platform::engine::DeviceServices::Attach(device);
        fixture = std::make_unique<PlayerFixture>();
        // Screens look for models on the device and ask the hub for their sizes: here they
        // find an empty cache of their own and no hub.
        hubEnv.Set("HF_HOME", (fixture->Dir() / "hf").string());
        hubEnv.Unset("HF_HUB_CACHE");
        hubEnv.Set("HF_HUB_OFFLINE", "1");
        app::InstallLayers();
        auto* appObject = platform::engine::SceneObject::Create("App");
        appObject->AddComponent<app::UIController>();
        // Disabled: its first start asks the backend for the speech key, which these tests
        // do not need; Init (the part the UI manager calls) works all the same.
        appObject->AddComponent<speech::MainController>().SetEnabled(false);
        auto* scenes = platform::engine::SceneObject::Create("SceneManager");
        scenes->AddComponent<app::SceneManager>();
        Player().StepFrame();
        manager = app::SceneManager::Instance()->CurrentScene();
        ASSERT_NE(manager, nullptr);
        panel = std::make_unique<platform::ui::TestPanel>(*manager->Document());
    }

    void TearDown() override {
        panel.reset();
        fixture.reset();
        platform::engine::DeviceServices::ResetForTests();
        platform::ui::Screen::Reset();
        ui::Lang::ResetForTests();
    }

    platform::engine::Player& Player() { return fixture->Player(); }
    // Lays the document out as a page would after a batch.
    void Layout() {
        auto* doc = manager->Document();
        panel->LayoutAll({0, 0, static_cast<float>(doc->ReferenceWidth()), static_cast<float>(doc->ReferenceHeight())});
    }
    static std::shared_ptr<platform::ui::VisualTreeAsset> Layout(const std::string& xml) {
        auto asset = platform::ui::VisualTreeAsset::Parse(xml, "test layout");
        EXPECT_TRUE(asset) << asset.ErrorText();
        return asset ? *asset : nullptr;
    }

    ScopedEnv hubEnv;
    std::shared_ptr<FakeDevice> device;
    std::unique_ptr<PlayerFixture> fixture;
    ui::UIManager* manager = nullptr;
    std::unique_ptr<platform::ui::TestPanel> panel;
};

} // namespace parlivo::test
