// The contact-list failure toast on a real scene's UI manager.
#include <gtest/gtest.h>

#include "bridge/PluginProxy.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "ui/Lang.h"
#include "unit/bridge/BridgeFixture.h"
#include "unit/ui/UiFixture.h"

using namespace parlivo;
using bridge::PluginProxy;

namespace {

// Real UI fixture plus the bridge component, so a toast raised by a failed contact answer can be
// read back from the label the UI manager made.
class ContactToast : public test::UiFixture {
protected:
    void SetUp() override {
        PluginProxy::ResetForTesting();
        services::ScreenNotice::ShowToastHook = nullptr;
        // Nothing creates the "absent" folder, so no host library is found here and the bridge
        // runs on its fallbacks.
        platform::plugin::NativePluginProxyImpl::SetLibraryPath(_dir.Path() / "absent" / "libplugins.so");
        test::UiFixture::SetUp();
        app::GameManager::Instance().onContactList = nullptr;
        platform::engine::SceneObject::Create("Plugins")->AddComponent<PluginProxy>();
    }
    void TearDown() override {
        app::GameManager::Instance().onContactList = nullptr;
        test::UiFixture::TearDown();
        PluginProxy::ResetForTesting();
        platform::plugin::NativePluginProxyImpl::SetLibraryPath({});
    }
    test::TempDir _dir;
};

} // namespace

TEST_F(ContactToast, AFailedContactListShowsTheLocalisedToast) {
    std::optional<std::optional<bridge::ContactListResult>> got;
    Player().Spawn(test::FetchContacts(&got), "contacts");
    Player().StepFrame();
    std::thread([] { PluginProxy::onPlatformResult(R"({"PlatformResultCode":26,"msg":"denied"})"); }).join();
    // The answer came from another thread, so it takes effect only when frames run on the player.
    Player().StepFrame();
    Player().StepFrame();
    ASSERT_TRUE(got);
    // The outer optional says the fetch has finished; the inner one is empty because code 26
    // brought no list.
    EXPECT_FALSE(*got);
    ASSERT_TRUE(manager->ToastLabel());
    EXPECT_FALSE(manager->ToastElement()->DisplayIsNone());
    EXPECT_EQ(manager->ToastLabel()->Text(), ui::Lang::K("Get Contact List Failed"));
}
