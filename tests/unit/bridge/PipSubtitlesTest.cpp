// The floating subtitle window through the bridge: the app's own subtitle page counts as the
// window while one is connected, and the texts of the picture-in-picture entries reach it
// (and the host plugin's subtitle file, when one is configured). A real UI host on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "platform/ui/UIHost.h"
#include "support/PageClient.h"
#include "unit/bridge/BridgeFixture.h"

using namespace parlivo;
using bridge::PluginProxy;
using parlivo::test::BridgeTest;
using namespace parlivo::test::page;

namespace {

class PipSubtitles : public BridgeTest {
protected:
    void StartHost() {
        std::ofstream(web / "subtitles.html") << "<!doctype html>";
        platform::ui::UIHost::Options options;
        options.webRoot = web.Path();
        host = std::make_unique<platform::ui::UIHost>(f.Player(), options);
        auto started = host->Start();
        ASSERT_TRUE(started) << started.ErrorText();
        authority = "127.0.0.1:" + std::to_string(host->Port());
    }
    // A subtitle window connected as the page opens it.
    std::unique_ptr<PageClient> OpenWindow() {
        auto window = std::make_unique<PageClient>();
        std::size_t before = host->SubtitleViewers();
        int status = WithClient(f.Player(), [&] { return window->Open(host->Port(), authority, "http://" + authority, "/ws/subtitles"); });
        EXPECT_EQ(status, 101);
        // The upgrade's answer can reach the client before the host has counted the window.
        EXPECT_TRUE(StepUntil([&] { return host->SubtitleViewers() > before; }));
        return window;
    }
    bool Closes(std::unique_ptr<PageClient> window, std::size_t left) {
        window.reset();
        return StepUntil([&] { return host->SubtitleViewers() == left; });
    }
    void TearDown() override {
        host.reset();
        BridgeTest::TearDown();
    }

    test::TempDir web;
    std::unique_ptr<platform::ui::UIHost> host;
    std::string authority;
};

} // namespace

TEST_F(PipSubtitles, PlaysWhileAtLeastOneSubtitlePageIsConnected) {
    StartWithoutPlugin();
    StartHost();
    EXPECT_FALSE(PluginProxy::pipIsPlaying());
    auto first = OpenWindow();
    EXPECT_TRUE(PluginProxy::pipIsPlaying());
    auto second = OpenWindow();

    PluginProxy::pipTranslatingText("Buenos");
    EXPECT_TRUE(WithClient(f.Player(), [&] { return first->Saw(R"("forming":"Buenos")", 3000); }));
    PluginProxy::pipAppendText("Buenos días.");
    EXPECT_TRUE(WithClient(f.Player(), [&] { return first->Saw(R"("lines":["Buenos días."],"forming":"")", 3000); }));
    EXPECT_TRUE(WithClient(f.Player(), [&] { return second->Saw(R"("lines":["Buenos días."],"forming":"")", 3000); }));

    ASSERT_TRUE(Closes(std::move(first), 1));
    EXPECT_TRUE(PluginProxy::pipIsPlaying()) << "one window is still open";
    ASSERT_TRUE(Closes(std::move(second), 0));
    EXPECT_FALSE(PluginProxy::pipIsPlaying());

    // A window opened later starts from the lines so far.
    auto later = OpenWindow();
    EXPECT_TRUE(WithClient(f.Player(), [&] { return later->Saw("Buenos días.", 3000); }));
}

TEST_F(PipSubtitles, TextsReachTheSubtitlePageAndTheHostPluginsFile) {
    auto file = _dir / "captions" / "live.txt";
    WriteConfig({{"subtitleFile", file.string()}, {"subtitleLines", 2}});
    StartWithPlugin();
    StartHost();
    auto window = OpenWindow();
    PluginProxy::pipTranslatingText("Hol");
    PluginProxy::pipAppendText("Hola.");
    EXPECT_TRUE(WithClient(f.Player(), [&] { return window->Saw(R"("lines":["Hola."],"forming":"")", 3000); }));
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "Hola.\n");
    ASSERT_TRUE(Closes(std::move(window), 0));
    // The plugin's file still shows the window.
    EXPECT_TRUE(PluginProxy::pipIsPlaying());
}
