// The start-up wiring on a real scene (no page): every hook is filled, the data layer's
// texts and the lower layers' toasts go through the interface language and the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/GameManager.h"
#include "app/InstallLayers.h"
#include "app/SceneManager.h"
#include "app/UIController.h"
#include "bridge/MyUtils.h"
#include "data/LanguageData.h"
#include "data/TextLookup.h"
#include "services/ScreenNotice.h"
#include "ui/Lang.h"
#include "unit/ui/UiFixture.h"

using namespace parlivo;

namespace {

class InstallLayersTest : public test::UiFixture {};

TEST_F(InstallLayersTest, EveryHookIsFilledAndAnEmptyOneIsNamedInOneWarning) {
    {
        // The fixture has already filled the hooks, so the check starts from a state with nothing
        // to warn about.
        test::LogCapture log;
        EXPECT_TRUE(app::WarnEmptyHooks().empty());
        EXPECT_EQ(log.Count("start-up hook", true), 0);
    }
    struct Case {
        const char* name;
        std::function<void()> clear;
    };
    // The names must match what WarnEmptyHooks returns, letter for letter. A new hook needs an
    // entry here with the way to empty it.
    std::vector<Case> cases = {
        {"UIController.OpenHomeView", [] { app::UIController::OpenHomeView = nullptr; }},
        {"Lang.ApplyLanguageHook", [] { ui::Lang::ApplyLanguageHook = nullptr; }},
        {"TextLookup", [] { data::TextLookup::Set({}); }},
        {"ScreenNotice.ShowToastHook", [] { services::ScreenNotice::ShowToastHook = nullptr; }},
        {"ScreenNotice.ScreenLockHook", [] { services::ScreenNotice::ScreenLockHook = nullptr; }},
        {"ScreenNotice.ScreenUnlockHook", [] { services::ScreenNotice::ScreenUnlockHook = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.clear();
        // A new capture for each case keeps the warnings of earlier cases out of the counts.
        test::LogCapture log;
        EXPECT_EQ(app::WarnEmptyHooks(), std::vector<std::string>{c.name});
        EXPECT_EQ(log.Count(std::string("start-up hook ") + c.name + " is empty", true), 1);
        // Together with the line above, this shows that the one warning written is about this hook
        // and no other.
        EXPECT_EQ(log.Count("start-up hook", true), 1);
        // Refills the emptied hook, which also gives the next case a full set to start from.
        app::InstallLayers();
        EXPECT_TRUE(app::WarnEmptyHooks().empty()) << "installing again fills it";
    }
}

TEST_F(InstallLayersTest, LanguageAndRegionNamesFollowTheInterfaceLanguage) {
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", false));
    // The name is looked up at the time of the call, so the same table entry gives German here and
    // in the last check, in two languages.
    EXPECT_EQ(data::Language::LanguageName().At(data::LanguageType::German).LongStr(), "德语");
    const auto& regions = bridge::MyUtils::SupportRegion();
    // The region is found by its language key, as its shown name changes with the interface
    // language.
    auto japan = std::find_if(regions.begin(), regions.end(), [](auto& r) { return r.RegionI18nKey == "japan"; });
    ASSERT_NE(japan, regions.end());
    EXPECT_EQ(japan->RegionStr(), "日本");
    ASSERT_TRUE(ui::Lang::SwitchLanguage("en", false));
    EXPECT_EQ(data::Language::LanguageName().At(data::LanguageType::German).LongStr(), "German");
}

TEST_F(InstallLayersTest, ToastAndScreenLockOfLowerLayersReachTheCurrentScene) {
    ASSERT_TRUE(ui::Lang::SwitchLanguage("zh", false));
    services::ScreenNotice::ShowToast("Get Contact List Failed");
    ASSERT_TRUE(manager->ToastLabel());
    EXPECT_FALSE(manager->ToastElement()->DisplayIsNone());
    // The lower layer passes a key, and the text on the label is what the interface language makes
    // of it.
    EXPECT_EQ(manager->ToastLabel()->Text(), ui::Lang::K("Get Contact List Failed"));
    EXPECT_NE(manager->ToastLabel()->Text(), "Get Contact List Failed") << "the key is localised";

    auto* lock = manager->LockElement();
    ASSERT_TRUE(lock);
    services::ScreenNotice::OnScreenLock(0);
    // The lock element exists before the lock is asked for; locking and unlocking merely switch
    // its display.
    EXPECT_FALSE(lock->DisplayIsNone());
    services::ScreenNotice::OnScreenUnlock();
    EXPECT_TRUE(lock->DisplayIsNone());
}

} // namespace
