/*
 * Checks the built host plugin library, first through its exported symbols and then by driving it
 * through PluginProxy inside the BridgeTest fixture. A typical test writes a configuration, starts
 * the app with the plugin, makes calls, and compares return values, log lines or the files those
 * calls leave behind. Contact requests are asynchronous: the test spawns a task on the player and
 * steps until an answer lands in a nested optional. The outer level says whether an answer has
 * come, the inner one whether it holds contacts.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <set>

#include "app/AppOptions.h"
#include "app/Startup.h"
#include "bridge/LogEventType.h"
#include "services/BackendConfig.h"
#include "unit/bridge/BridgeFixture.h"

using namespace parlivo;
using bridge::ContactListResult;
using bridge::PluginProxy;
using parlivo::test::BridgeTest;
using parlivo::test::FetchContacts;

namespace {

// Reads byte for byte, so the expected strings must include their line ends. A file that cannot be
// opened gives an empty string, not an error.
std::string Slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Collects standard output until the command closes it. The exit status is dropped, so a caller
// recognises failure by empty output, as the nm check does.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (auto n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

} // namespace

TEST(HostPluginLibrary, ExportsEveryEntry) {
    auto library = test::BuiltPluginLibrary();
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    // The single quotes keep a path with spaces in one shell argument. -D reads the dynamic symbol
    // table, which is what a loader can look up.
    auto symbols = RunCommand("nm -D --defined-only '" + library.string() + "'");
    ASSERT_FALSE(symbols.empty()) << "nm gave nothing";
    std::set<std::string> exported;
    // Matches nm lines of the form "address T name". Capital T marks a global symbol in the code
    // section; lines with another type letter do not match and stay out of the set.
    std::regex text(R"(^[0-9a-f]+ T (\S+)$)");
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, text)) exported.insert(m[1]);
    }
    for (const char* entry :
         {"loadPlugin", "setPluginConfig", "setSessionCallBack", "setSocialCallBack", "setPlatformCallBack",
          "setPluginInvokeInterface", "ReadAssetsBytes", "ReleaseBytes", "userItemsLogin", "logEvent",
          "getPackageName", "getVersionName", "getVersionCode", "getMacAddress", "getSystemContactInfos", "pipInit",
          "pipIsSupported", "pipIsPlaying", "pipTranslatingText", "pipAppendText", "platformSignInIsSupported"}) {
        EXPECT_TRUE(exported.count(entry)) << entry << " is not exported";
    }
    // The list above has 21 names, so together with the lookups this proves that the two sets are
    // equal. One extra global function would make the size 22; a new entry needs both its name in
    // the list and a higher count.
    EXPECT_EQ(exported.size(), 21u) << "only the C entries are exported";
}

TEST_F(BridgeTest, ContactsComeFromTheVCardFileOnThePluginsThread) {
    WriteConfig({{"contactsFile", test::Fixture("bridge/contacts.vcf").string()}});
    // Which thread logged what: the answer arrives on the plugin's thread, the parsing
    // happens on the main thread.
    std::mutex mutex;
    // Each log line is paired with whether it was written on the main thread. The sink can run on
    // several threads at once, so additions go through the mutex.
    std::vector<std::pair<bool, std::string>> lines;
    int sink = platform::Log::AddSink([&](platform::LogLevel, std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(f.Player().IsMainThread(), std::string(line));
    });
    StartWithPlugin();
    // Stays empty until the request finishes. An answer without contacts still fills the outer
    // optional, so the wait below ends on failure as well as on success.
    std::optional<std::optional<ContactListResult>> got;
    f.Player().Spawn(FetchContacts(&got), "contacts");
    ASSERT_TRUE(StepUntil([&] { return got.has_value(); }));
    // The sink captures locals of this test by reference, so it has to be removed before they go
    // out of scope. The loop further down reads the lines without the lock.
    platform::Log::RemoveSink(sink);
    ASSERT_TRUE(*got);
    using Info = ContactListResult::ContactInfo;
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> contacts;
    // Flattened into tuples so that one comparison covers names, numbers and their order. A
    // contact with a single name, such as "Front Desk", is expected with an empty last name.
    for (const Info& c : (*got)->contactList) contacts.emplace_back(c.firstname, c.lastname, c.phoneNums);
    decltype(contacts) expected = {
        {"Ana", "Silva", {"+351 912 000 111", "21 000 0000"}},
        {"Li", "Wei", {"+86-10-5555-0101", "+86-21-5555-0102"}},
        {"Seán Patrick", "O'Brien, Jr.", {"0800 000 000"}},
        {"Front Desk", "", {"+44 20 7946 0000"}},
    };
    EXPECT_EQ(contacts, expected);
    // A successful answer carries 25; the test for a missing file looks for 26 in the log.
    EXPECT_EQ((*got)->PlatformResultCode, 25);

    bool arrivedOffMain = false, parsedOnMain = false;
    for (auto& [onMain, line] : lines) {
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. Both flags start as false, so a line that was never logged fails the test too.
        if (line.rfind("onPlatformResult called on thread", 0) == 0) arrivedOffMain = !onMain;
        if (line.rfind("ContactListResult parse success: 4", 0) == 0) parsedOnMain = onMain;
    }
    EXPECT_TRUE(arrivedOffMain);
    EXPECT_TRUE(parsedOnMain);
}

TEST_F(BridgeTest, AMissingVCardFileAnswersFailureWithTheToast) {
    WriteConfig({{"contactsFile", (_dir / "nowhere.vcf").string()}});
    std::vector<std::string> toasts;
    services::ScreenNotice::ShowToastHook = [&](const std::string& key) { toasts.push_back(key); };
    StartWithPlugin();
    std::optional<std::optional<ContactListResult>> got;
    f.Player().Spawn(FetchContacts(&got), "contacts");
    ASSERT_TRUE(StepUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(*got);
    // Comparing the whole vector also proves that the toast was shown once, not repeated.
    EXPECT_EQ(toasts, std::vector<std::string>{"Get Contact List Failed"});
    EXPECT_TRUE(log.Has(R"("PlatformResultCode":26)"));
}

TEST_F(BridgeTest, AFileThatHoldsNoVCardIsAFailure) {
    // The file exists and has text, so the failure has to come from its content and not from
    // opening it.
    platform::store::WriteFileAtomic(_dir / "notes.txt", "just some notes\n");
    WriteConfig({{"contactsFile", (_dir / "notes.txt").string()}});
    StartWithPlugin();
    std::optional<std::optional<ContactListResult>> got;
    f.Player().Spawn(FetchContacts(&got), "contacts");
    ASSERT_TRUE(StepUntil([&] { return got.has_value(); }));
    EXPECT_FALSE(*got);
}

TEST_F(BridgeTest, EventsAndPackageDetailsGoThroughThePlugin) {
    WriteConfig({{"packageName", "com.tavrin.translator"}, {"versionName", "2.4.1"}, {"versionCode", "241"}});
    StartWithPlugin();
    EXPECT_EQ(PluginProxy::getPackageName(), "com.tavrin.translator");
    EXPECT_EQ(PluginProxy::getVersionName(), "2.4.1");
    EXPECT_EQ(PluginProxy::getVersionCode(), "241");

    PluginProxy::LogEvent(0, bridge::LogEventType::LogEventInit);
    PluginProxy::LogEvent(0, bridge::LogEventType::LogEventMeetingTranslateTime, "1532.75");
    // The trailing comma is followed by the event's arguments, none for this call. The same event
    // appears as null in the "args" field of the JSON record below.
    EXPECT_EQ(log.Count("logEvent:0,app_init,"), 1);
    auto lines = test::ReadJsonLines(events);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["eventName"], "app_init");
    EXPECT_TRUE(lines[0]["args"].is_null());
    EXPECT_EQ(lines[0]["logTag"], 0);
    EXPECT_EQ(lines[1]["eventName"], "meeting_translate_time_event");
    EXPECT_EQ(lines[1]["args"], "1532.75");
    EXPECT_TRUE(lines[1]["time"].is_string());
}

TEST_F(BridgeTest, HardwareAddressIsTheFirstNonLoopbackInterfaces) {
    StartWithPlugin();
    auto address = PluginProxy::getMacAddress();
    // Builds the acceptable answers from the kernel's own list of interfaces, leaving out loopback
    // and all-zero addresses.
    std::set<std::string> known;
    for (auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        auto text = Slurp(entry.path() / "address");
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        // The plugin is expected to answer in capitals, so the text from the system is brought to
        // the same form before comparing.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (entry.path().filename() != "lo" && text != "00:00:00:00:00:00") known.insert(text);
    }
    // A machine with no interface besides loopback, such as an isolated container, must get an
    // empty string.
    if (known.empty()) {
        EXPECT_EQ(address, "");
    } else {
        EXPECT_TRUE(std::regex_match(address, std::regex("([0-9A-F]{2}:){5}[0-9A-F]{2}"))) << address;
        EXPECT_TRUE(known.count(address)) << address;
    }
}

TEST_F(BridgeTest, PictureInPictureKeepsALiveSubtitleFile) {
    auto subtitles = _dir / "captions" / "live.txt";
    // With subtitleLines at 2, two finished lines are kept in addition to the one still being
    // translated.
    WriteConfig({{"subtitleFile", subtitles.string()}, {"subtitleLines", 2}});
    StartWithPlugin();
    EXPECT_TRUE(PluginProxy::pipIsSupported());
    EXPECT_TRUE(PluginProxy::pipIsPlaying()) << "start-up prepared the window";
    EXPECT_EQ(Slurp(subtitles), "");
    PluginProxy::pipTranslatingText("Hola");
    EXPECT_EQ(Slurp(subtitles), "Hola\n");
    // Finished text takes the place of the provisional "Hola" instead of following it.
    PluginProxy::pipAppendText("Hola, ¿qué tal?");
    PluginProxy::pipAppendText("Muy bien.");
    PluginProxy::pipAppendText("Vamos a\nempezar.");
    PluginProxy::pipTranslatingText("La reunión");
    // Three lines were finished and two are kept, so "Hola, ¿qué tal?" has dropped out. The line
    // break inside "Vamos a\nempezar." became a space, so one entry stays one line in the file.
    // The provisional "La reunión" comes last.
    EXPECT_EQ(Slurp(subtitles), "Muy bien.\nVamos a empezar.\nLa reunión\n");
}

TEST_F(BridgeTest, PictureInPictureIsUnsupportedWithoutASubtitleFile) {
    StartWithPlugin();
    // No WriteConfig call comes before the start here, so this test names no subtitle file.
    EXPECT_FALSE(PluginProxy::pipIsSupported());
    EXPECT_FALSE(PluginProxy::pipIsPlaying());
}

// The sign-in screen offers a platform sign-in only where the host can answer one.
TEST_F(BridgeTest, PlatformSignInIsSupportedOnlyWithAnIdentity) {
    StartWithPlugin();
    EXPECT_FALSE(PluginProxy::platformSignInIsSupported());
    // The host reads its configuration at each call.
    WriteConfig({{"signIn", {{"token", "t"}, {"name", "Test User"}}}});
    EXPECT_TRUE(PluginProxy::platformSignInIsSupported());
}

TEST_F(BridgeTest, StartUpLoadsThePluginLibraryTheConfigurationNames) {
    // The configured library sits away from the program; a relative path is relative to the
    // configuration file's folder.
    std::filesystem::create_directories(_dir / "conf" / "host");
    std::filesystem::copy_file(test::BuiltPluginLibrary(), _dir / "conf" / "host" / "libplugins.so");
    // One case names a library that exists, the other a path with nothing behind it. Both are
    // relative and must resolve against the conf folder.
    struct Case {
        const char* configured;
        std::filesystem::path expected;
        bool present;
    };
    for (auto c : {Case{"host/libplugins.so", _dir / "conf" / "host" / "libplugins.so", true},
                   Case{"missing/libplugins.so", _dir / "conf" / "missing" / "libplugins.so", false}}) {
        SCOPED_TRACE(c.configured);
        // The proxy, the loaded library and its path outlive one pass of the loop. Without these
        // resets the second case could still see the plugin loaded by the first and report it as
        // present.
        PluginProxy::ResetForTesting();
        platform::plugin::NativePluginProxyImpl::Close();
        platform::plugin::NativePluginProxyImpl::SetLibraryPath({});
        // Drops the messages of the previous case, so the log check at the end sees this pass
        // alone.
        log.Clear();
        platform::store::WriteFileAtomic(_dir / "conf" / "parlivo.conf",
                                         nlohmann::json{{"signText", "_Parlivo1"}, {"pluginsLibrary", c.configured}}.dump());
        services::BackendConfig::SetCurrent(services::BackendConfig::LoadFile(_dir / "conf" / "parlivo.conf"));
        app::AppOptions options;
        options.mic = "";
        auto configured = app::ConfigureServices(options);
        // Must hold for the missing library as well: a plugin that is not there does not make
        // configuring the services fail.
        ASSERT_TRUE(configured) << configured.ErrorText();
        EXPECT_EQ(platform::plugin::NativePluginProxyImpl::LibraryPath(), c.expected);
        StartAsConfigured();
        EXPECT_EQ(PluginProxy::hasPluginImpl(), c.present);
        EXPECT_TRUE(log.Has((c.present ? "host plugin loaded from " : "host plugin not found at ") + c.expected.string()));
    }
}
