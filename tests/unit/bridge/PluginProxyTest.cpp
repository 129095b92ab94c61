/*
 * Drives the plugin bridge from start-up to its answers, with the built host library, without it,
 * and with files that are no plugin. Calls going out are checked in the plugin's trace file or in
 * the log. Answers coming in arrive on a foreign thread, wait in a queue, and are handled when the
 * player steps a frame. Contact requests share a single slot in GameManager, which outlives
 * players and is therefore cleared between tests. In the results, the outer optional tells whether
 * a request has ended and the inner one whether it brought a list.
 */
#include <gtest/gtest.h>

#include <list>
#include <thread>

#include "bridge/EventTrack.h"
#include "bridge/LogEventType.h"
#include "app/InstallLayers.h"
#include "bridge/MyUtils.h"
#include "app/SceneManager.h"
#include "platform/store/Resources.h"
#include "unit/bridge/BridgeFixture.h"

using namespace parlivo;
using bridge::ContactListResult;
using bridge::PluginProxy;
using parlivo::test::BridgeTest;
using parlivo::test::FetchContacts;

namespace {

// A text as the log writes it: line breaks become spaces.
std::string Logged(std::string text) {
    // Each break becomes one space, so "\r\n" turns into two and the length stays the same.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Delivers an answer the way the host library does: from a thread of its own.
void AnswerFromOtherThread(void (*callback)(const std::string&), const std::string& text) {
    // The join means the callback has returned by the time this function does, but whatever it
    // queued still waits for a frame.
    std::thread([callback, text] { callback(text); }).join();
}

} // namespace

TEST_F(BridgeTest, WithoutPluginTheFallbacksAnswer) {
    StartWithoutPlugin();
    EXPECT_TRUE(log.Has("PluginProxy hasPluginImpl: False"));
    auto resource = platform::store::Resources::LoadText("config/plugin_android");
    ASSERT_TRUE(resource);
    // With no library to ask, the configuration is the text bundled with the app's resources.
    EXPECT_EQ(PluginProxy::pluginJsonConfig(), *resource);
    EXPECT_EQ(log.Count(Logged("PluginConfig: " + *resource)), 1);
    EXPECT_EQ(log.Count("pipInit dummy"), 1);
    EXPECT_TRUE(log.Has("PluginManager Init:"));
    EXPECT_TRUE(PluginProxy::IsInitialised());

    EXPECT_EQ(PluginProxy::getPackageName(), "com.tavrin.translator.ios");
    EXPECT_EQ(PluginProxy::getVersionName(), PARLIVO_VERSION);
    EXPECT_EQ(PluginProxy::getVersionCode(), PARLIVO_VERSION);
    EXPECT_EQ(PluginProxy::getMacAddress(), "");
    // Start-up lines are dropped here, so the count below belongs to this call.
    log.Clear();
    EXPECT_FALSE(PluginProxy::pipIsSupported());
    EXPECT_EQ(log.Count("pipIsSupported dummy"), 1);
    EXPECT_FALSE(PluginProxy::pipIsPlaying());
    PluginProxy::pipTranslatingText("ignored");
    PluginProxy::pipAppendText("ignored");

    PluginProxy::LogEvent(0, bridge::LogEventType::LogEventInit);
    PluginProxy::LogEvent(0, bridge::LogEventType::LogEventMeetingTranslateTime, "1500.5");
    // An event is logged as number, name and value; without a value the comma after the name
    // remains.
    EXPECT_EQ(log.Count("logEvent:0,app_init,"), 1);
    EXPECT_EQ(log.Count("logEvent:0,meeting_translate_time_event,1500.5"), 1);
    EXPECT_TRUE(Trace().empty()) << "nothing reaches a library that is not there";
}

TEST_F(BridgeTest, FileProviderAddressIsBuiltFromThePackageIdTheAppReports) {
    // Written before the start, so the reported name differs from the fallback and the address
    // below cannot have come from a constant.
    WriteConfig({{"packageName", "org.example.reported"}});
    StartWithPlugin();
    ASSERT_EQ(PluginProxy::getPackageName(), "org.example.reported");
    auto zip = f.Profile().DataDir() / "exports" / "Records.zip";
    EXPECT_EQ(bridge::MyUtils::GetFileProviderPath(zip.string()),
              "content://org.example.reported.fileprovider/files/exports/Records.zip");
}

TEST_F(BridgeTest, SceneManagerReportsThroughLogEvent) {
    app::InstallLayers();
    StartWithoutPlugin();
    platform::engine::SceneObject::Create("SceneManager")->AddComponent<app::SceneManager>();
    // The scene manager reports its start in its first frame, not when it is added.
    f.Player().StepFrame();
    EXPECT_EQ(log.Count("logEvent:0,app_init,"), 1);
}

TEST_F(BridgeTest, WithoutPluginTheContactListFailsAfterTheTimeLimit) {
    StartWithoutPlugin();
    std::optional<std::optional<ContactListResult>> got;
    f.Player().Spawn(FetchContacts(&got), "contacts");
    // Stops half a second short of the limit; the next step of one second ends half a second past
    // it. The clock is manual, so no real time of that length passes.
    f.Player().StepFor(PluginProxy::NoPluginAnswerTimeLimit - 0.5);
    EXPECT_FALSE(got) << "still waiting before the limit";
    f.Player().StepFor(1.0);
    // The request has ended, but without a list: the outer optional is set and the inner one is
    // empty.
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_TRUE(log.Has("=AsyncGetContactList="));
}

TEST_F(BridgeTest, StartUpLoadsPlatformWPFirstAndOnlyOnce) {
    StartWithPlugin();
    // Read as binary so that the bytes, and with them the logged length, match what the plugin
    // delivers.
    std::ifstream in(test::Fixture("bridge/plugin-assets/plugin_android.json"), std::ios::binary);
    std::string asset((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(PluginProxy::pluginJsonConfig(), asset);
    EXPECT_EQ(log.Count("PluginProxy ReadAssetsBytes Len: " + std::to_string(asset.size())), 1);
    EXPECT_EQ(log.Count(Logged("PluginProxy ReadAssetsBytes: " + asset)), 1);
    EXPECT_TRUE(log.Has("PluginProxy hasPluginImpl: True"));

    std::vector<std::string> calls;
    for (auto& line : Trace()) {
        std::string entry = line["entry"];
        if (entry == "loadPlugin") {
            auto& a = line["args"];
            // Loads are written as name, tag type and plugin type, so "loadPlugin Contacts 1 12"
            // pins both numbers as well as the order.
            entry += " " + a["pluginName"].get<std::string>() + " " + std::to_string(a["tagType"].get<int>()) + " " +
                     std::to_string(a["pluginType"].get<int>());
        }
        calls.push_back(entry);
    }
    // The order matters as much as the entries: configuration first, then the plugins, then the
    // callbacks, and pipInit at the end.
    EXPECT_EQ(calls, (std::vector<std::string>{"setPluginConfig", "loadPlugin PlatformWP 1 9", "loadPlugin Contacts 1 12",
                                               "loadPlugin SessionGoogle 1 3", "setSessionCallBack",
                                               "setSocialCallBack", "setPlatformCallBack", "setPluginInvokeInterface",
                                               "pipInit"}));
    EXPECT_TRUE(PluginProxy::IsInitialised());
}

TEST_F(BridgeTest, StartUpStopsAtATypeThatIsNotANumber) {
    WriteConfig({{"assetsDir", test::Fixture("bridge/bad-type-assets").string()}});
    StartWithPlugin();
    std::vector<std::string> calls;
    // The plugin name is added where the traced call has one; other entries stand by themselves.
    for (auto& line : Trace()) calls.push_back(line["entry"].get<std::string>() + (line["args"].contains("pluginName") ? " " + line["args"]["pluginName"].get<std::string>() : ""));
    // Start-up ends part-way: what was loaded before the bad type stays loaded, and the bridge
    // does not count as initialised.
    EXPECT_EQ(calls, (std::vector<std::string>{"setPluginConfig", "loadPlugin PlatformWP", "loadPlugin Contacts"}))
        << "no later plugin, no callback, no pipInit";
    EXPECT_TRUE(log.Has("is not a decimal integer"));
    EXPECT_EQ(log.Count("pipInit dummy"), 0);
    EXPECT_FALSE(PluginProxy::IsInitialised());
}

TEST_F(BridgeTest, StartUpRunsOnceForTwoComponents) {
    StartWithoutPlugin();
    auto* second = platform::engine::SceneObject::Create("Plugins2");
    second->AddComponent<PluginProxy>();
    // The component added second finds start-up already done and does not repeat it.
    EXPECT_EQ(log.Count("PluginManager Init:", true), 1);
}

// Platform answers, delivered from another thread and handled on the main thread.
TEST_F(BridgeTest, PlatformAnswers) {
    StartWithoutPlugin();
    // The field completes says whether the answer ends the request at all. With completes true, an
    // absent contacts means it ended without a list, which differs from a list of size 0.
    struct Case {
        const char* name;
        std::string answer;
        bool completes;
        std::optional<std::size_t> contacts; // a list of this size; nothing for an absent result
        std::string logged;
    };
    const std::string twoContacts =
        R"([{"firstname":"Ana","lastname":"Silva","phoneNums":["+351 912 000 111","21 000 0000"]},{"firstname":"Li","lastname":"Wei","phoneNums":[]}])";
    // The url field carries the list as JSON text inside a string, so it is parsed a second time.
    // Code 25 without a url gives an empty list, code 26 ends the request with a toast, and an
    // unknown code or unreadable text leaves it waiting.
    std::vector<Case> cases = {
        {"list", nlohmann::json{{"PlatformResultCode", 25}, {"msg", ""}, {"url", twoContacts}}.dump(), true, 2,
         "ContactListResult parse success: 2"},
        {"no url", R"({"PlatformResultCode":25,"msg":""})", true, 0, "ContactListResult parse success: 0"},
        {"failure", R"({"PlatformResultCode":26,"msg":"denied"})", true, std::nullopt, ""},
        {"other code", R"({"PlatformResultCode":7,"msg":""})", false, std::nullopt, ""},
        {"not json", R"({"PlatformResultCode":25,)", false, std::nullopt, "onPlatformResult Exception: "},
        {"url not an array", R"({"PlatformResultCode":25,"url":"{\"firstname\":\"x\"}"})", false, std::nullopt,
         "onPlatformResult Exception: "},
        {"url not json", R"({"PlatformResultCode":25,"url":"Ana;Silva"})", false, std::nullopt,
         "onPlatformResult Exception: "},
    };
    std::vector<std::string> toasts;
    bool toastOnMain = true;
    services::ScreenNotice::ShowToastHook = [&](const std::string& key) {
        toasts.push_back(key);
        // Once a toast has come from another thread the flag stays false, whatever follows.
        toastOnMain = toastOnMain && f.Player().IsMainThread();
    };
    // Requests left waiting are ended by the next one, so every result outlives the loop.
    std::list<std::optional<std::optional<ContactListResult>>> results;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A list does not move its elements as it grows, so the pointer held by a waiting
        // coroutine stays valid.
        auto& got = results.emplace_back();
        f.Player().StepFrame();
        log.Clear();
        toasts.clear();
        // If the case before left its request waiting, this new one takes over the slot and ends
        // it.
        f.Player().Spawn(FetchContacts(&got), "contacts");
        f.Player().StepFrame();
        AnswerFromOtherThread(&PluginProxy::onPlatformResult, c.answer);
        EXPECT_FALSE(got) << "nothing is handled on the plugin's thread";
        // Handling the queued answer and resuming the coroutine that waits for it need not fall in
        // the same frame.
        for (int i = 0; i < 3; ++i) f.Player().StepFrame();
        EXPECT_EQ(log.Count("onPlatformResult:" + c.answer), 1);
        EXPECT_EQ(got.has_value(), c.completes);
        if (c.completes) {
            EXPECT_EQ(got->has_value(), c.contacts.has_value());
            if (*got && c.contacts) {
                EXPECT_TRUE((*got)->isParsed);
                EXPECT_EQ((*got)->contactList.size(), *c.contacts);
            }
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(c.logged)) << c.logged;
        }
        // Of the answers above, the failure is the one whose text contains "26", so it alone
        // expects a toast.
        EXPECT_EQ(toasts, c.answer.find("26") != std::string::npos ? std::vector<std::string>{"Get Contact List Failed"}
                                                                    : std::vector<std::string>{});
        if (!c.completes) {
            // A filled slot is the sign of an open request; a rejected answer must not use it up.
            EXPECT_TRUE(app::GameManager::Instance().onContactList) << "the request keeps waiting";
        }
    }
    EXPECT_TRUE(toastOnMain);
}

TEST_F(BridgeTest, ContactListIsParsedIntoItsFields) {
    StartWithoutPlugin();
    std::optional<std::optional<ContactListResult>> got;
    f.Player().Spawn(FetchContacts(&got), "contacts");
    f.Player().StepFrame();
    // The inner quotes are escaped because the array is a string within the outer object. Even
    // when called on the main thread, the answer is given frames to arrive.
    PluginProxy::onPlatformResult(
        R"({"PlatformResultCode":25,"msg":"","url":"[{\"firstname\":\"Ana\",\"lastname\":\"Silva\",\"phoneNums\":[\"+351 912\",\"21 000\"]}]"})");
    f.Player().StepFrame();
    f.Player().StepFrame();
    ASSERT_TRUE(got && *got);
    ASSERT_EQ((*got)->contactList.size(), 1u);
    auto& c = (*got)->contactList[0];
    EXPECT_EQ(c.firstname, "Ana");
    EXPECT_EQ(c.lastname, "Silva");
    EXPECT_EQ(c.phoneNums, (std::vector<std::string>{"+351 912", "21 000"}));
    EXPECT_FALSE(app::GameManager::Instance().onContactList) << "the step clears itself";
}

// Awaits the contact list into *out while holding keep, so a test can see the frame go.
asio::awaitable<void> FetchContactsHolding(std::shared_ptr<int> keep, std::optional<std::optional<ContactListResult>>* out) {
    // Because keep is taken by value it lives in the coroutine's frame, and is released when that
    // frame is destroyed.
    co_await FetchContacts(out);
    (void)keep;
}

// A screen closed with its contact request open as the player goes (the app quitting, or
// one test after another): the slot that answers requests outlives the player, but the
// waiting coroutine goes with the player's context, and the next request, which ends the
// open one, touches nothing of the context that is gone.
TEST(ContactList, ARequestLeftOpenWhenThePlayerGoesEndsWithIt) {
    PluginProxy::ResetForTesting();
    auto& game = app::GameManager::Instance();
    game.onContactList = nullptr;
    auto keep = std::make_shared<int>(0);
    std::weak_ptr<int> frame = keep;
    // Declared outside the blocks, since the coroutines write through these addresses and must not
    // outlast them.
    std::optional<std::optional<ContactListResult>> first, second;
    {
        test::PlayerFixture gone;
        // Moved, not copied: with another owner left in the test, the weak pointer could not
        // expire when the frame goes.
        gone.Player().Spawn(FetchContactsHolding(std::move(keep), &first), "first");
        gone.Player().StepFrame();
        ASSERT_TRUE(game.onContactList) << "the request waits for its answer";
        ASSERT_FALSE(frame.expired());
    }
    EXPECT_TRUE(frame.expired()) << "the waiting coroutine was unwound with its player";
    ASSERT_TRUE(game.onContactList) << "the slot outlives the player";
    {
        test::PlayerFixture next;
        next.Player().Spawn(FetchContacts(&second), "second");
        // Starting the second request calls the slot left by the first, whose player is already
        // gone; this is the step that must not reach into the old context.
        next.Player().StepFrame();
        EXPECT_FALSE(first) << "the first request never resumes";
        EXPECT_TRUE(game.onContactList) << "the second one waits";
        // Calling the slot with nothing ends the request without a list, as a failed answer would.
        game.onContactList(std::nullopt);
        next.Player().StepFrame();
        ASSERT_TRUE(second);
        EXPECT_FALSE(*second);
    }
    // This test has no fixture to clear the slot, so it does so itself.
    game.onContactList = nullptr;
}

TEST_F(BridgeTest, ANewerContactRequestEndsTheOlderOne) {
    StartWithoutPlugin();
    std::optional<std::optional<ContactListResult>> first, second;
    f.Player().Spawn(FetchContacts(&first), "first");
    f.Player().StepFrame();
    f.Player().Spawn(FetchContacts(&second), "second");
    f.Player().StepFrame();
    ASSERT_TRUE(first);
    // The older request is ended without a list instead of being left to wait for an answer that
    // now belongs to the newer one.
    EXPECT_FALSE(*first);
    EXPECT_FALSE(second);
    PluginProxy::onPlatformResult(R"({"PlatformResultCode":25})");
    f.Player().StepFrame();
    f.Player().StepFrame();
    // An answer without a url still brings a list, though an empty one, so both optionals are set.
    ASSERT_TRUE(second && *second);
}

TEST_F(BridgeTest, SocialAndInvokeAnswersAreOnlyLogged) {
    StartWithoutPlugin();
    AnswerFromOtherThread(&PluginProxy::onSocialResult, R"({"a":1})");
    AnswerFromOtherThread(&PluginProxy::platformInvoke, "open");
    // No frame is stepped before this check, so these two are logged on the thread that delivers
    // them and not through the queue.
    EXPECT_EQ(log.Count(R"(onSocialResult:{"a":1})"), 1);
    EXPECT_EQ(log.Count("platformInvoke:open"), 1);
}

TEST_F(BridgeTest, FirstTranslateScreenIsReportedOncePerInstallation) {
    StartWithoutPlugin();
    // The first translate screen sends two events, the once-only one ahead of its own; the face
    // screen after it sends just its own.
    bridge::EventTrack::TranslateScreenStarted(bridge::LogEventType::LogEventMeetingTranslate);
    bridge::EventTrack::TranslateScreenStarted(bridge::LogEventType::LogEventFaceTranslate);
    bridge::EventTrack::TranslateScreenClosed(bridge::LogEventType::LogEventFaceTranslateTime, 2500.25);
    std::vector<std::string> sent;
    for (auto& line : log.Lines()) {
        // A search that may match at position 0 alone, which makes it a test for the prefix.
        if (line.rfind("logEvent:", 0) == 0) sent.push_back(line);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"logEvent:0,first_open_translate,", "logEvent:0,meeting_translate_event,",
                                              "logEvent:0,face_translate_event,",
                                              "logEvent:0,face_translate_time_event,2500.25"}));
    EXPECT_EQ(f.Profile().Settings().GetInt("first_translate"), 1);

    // Stands in for a restart: the stored marker has to be read back from the settings on disk.
    f.ReopenProfile();
    log.Clear();
    bridge::EventTrack::TranslateScreenStarted(bridge::LogEventType::LogEventMeetingTranslate);
    EXPECT_EQ(log.Count("logEvent:0,first_open_translate,"), 0) << "the marker survives a restart";
}

TEST_F(BridgeTest, OnlyALibraryThatExportsLoadPluginCountsAsThePlugin) {
    // A file with the right name that exists but cannot be loaded, to tell that case from a
    // missing one.
    platform::store::WriteFileAtomic(_dir / "libplugins.so", "not a shared library");
    struct Case {
        std::filesystem::path path;
        std::string logged;
    };
    std::vector<Case> cases = {
        {_dir / "absent" / "libplugins.so", "host plugin not found at "},
        {_dir / "libplugins.so", "does not load: "},
        {"/lib/x86_64-linux-gnu/libm.so.6", "does not export loadPlugin"},
    };
    for (auto& c : cases) {
        // The system library is not at this path on every machine, so its case is skipped where it
        // is absent. The first case is kept, as a missing file is its very point.
        if (!std::filesystem::exists(c.path) && c.logged != "host plugin not found at ") continue;
        SCOPED_TRACE(c.path.string());
        // Each case starts from a reset bridge, so the outcome for one path does not carry over to
        // the next.
        PluginProxy::ResetForTesting();
        log.Clear();
        platform::plugin::NativePluginProxyImpl::SetLibraryPath(c.path);
        EXPECT_FALSE(platform::plugin::NativePluginProxyImpl::Open());
        EXPECT_TRUE(log.Has(c.logged)) << c.logged;
        // The raw entry gives an empty text when no library is open; the fallback package id is
        // added by PluginProxy, a layer above.
        EXPECT_EQ(platform::plugin::NativePluginProxyImpl::getPackageName(), "") << "no entry is reached";
    }
}
