#include "app/AppMain.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "app/AppOptions.h"
#include "app/GameManager.h"
#include "app/ProfileCheck.h"
#include "app/SceneManager.h"
#include "app/Startup.h"
#include "app/Transcribe.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/http/HttpClient.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "platform/store/Profile.h"
#include "services/BackendConfig.h"
#include "ui/Lang.h"
#include "ui/UIManager.h"

namespace parlivo::app {

using platform::Log;
using platform::engine::Player;
using platform::store::Profile;

namespace {

// Seconds after start-up at which the app says once what the start found.
constexpr double StartupNoticeDelay = 1.5;

void ShowToastKey(const std::string& key) {
    if (auto* ui = SceneManager::Current()) ui->ShowToast(ui::Lang::K(key));
}

} // namespace

int AppMain(int argc, char** argv) {
    auto options = ParseAppOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "parlivo: %s\n%s", options.ErrorText().c_str(), AppUsage().c_str());
        return 2;
    }
    if (options->showVersion) {
        std::printf("parlivo %s\n", PARLIVO_VERSION);
        return 0;
    }
    if (options->showHelp) {
        std::printf("%s", AppUsage().c_str());
        return 0;
    }
    // The terminal is for the person who started the app: warnings, errors and the page
    // address; the profile's log gets every line.
    if (!options->verbose) Log::SetStderrLevel(platform::LogLevel::Warning);
    SetOptions(*options);
    try {
        const auto& config = services::BackendConfig::Current();
        if (config.signText.empty()) throw std::runtime_error("the configuration " + config.source.string() + " has no signing text");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parlivo: %s\n", e.what());
        return 1;
    }

    const bool transcribe = options->command == "transcribe";
    const char* prefix = transcribe ? "parlivo transcribe" : "parlivo";
    std::unique_ptr<Profile> profile;
    try {
        profile = Profile::Open(options->profileDir.empty() ? Profile::DefaultDir() : std::filesystem::path(options->profileDir));
    } catch (const platform::store::ProfileInUse& e) {
        // Two programs writing one profile would lose each other's records.
        std::fprintf(stderr, "%s: %s; %s\n", prefix, e.what(),
                     transcribe ? "try again when it has ended" : "use the window already open");
        return 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", prefix, e.what());
        return 1;
    }
    Log::SetFile(profile->LogFile());
    platform::plugin::NativePluginProxyImpl::SetProfileDir(profile->Dir());
    Log::Info("== parlivo " PARLIVO_VERSION " profile " + profile->Dir().string());
    auto notices = PrepareProfile();
    for (auto& line : notices) std::fprintf(stderr, "%s: %s\n", prefix, line.c_str());
    const bool damaged = !profile->Settings().ReplacedDamagedFile().empty() ||
                         std::any_of(notices.begin(), notices.end(), [](const std::string& l) {
                             return l.find(" cannot be read ") != std::string::npos;
                         });

    if (transcribe) {
        int result = RunTranscribe(*options);
        Log::CloseFile();
        return result;
    }

    Player player;
    int code = 0;
    if (!BuildScene(*options, code)) {
        return code;
    }
    // A task or a frame step that fails is shown and the app goes on (its log has the line).
    player.SetTaskFailureHandler([](const std::string&) { ShowToastKey("Something went wrong"); });
    player.SetStepFailureHandler([](const std::string&) { ShowToastKey("Something went wrong"); });
    if (!notices.empty()) {
        player.After(StartupNoticeDelay, [damaged] {
            ShowToastKey(damaged ? "A damaged file was kept aside and started afresh"
                                 : "An interrupted conversation was recovered");
        });
    }
    if (options->quitAfter > 0) {
        player.After(options->quitAfter, [&player] { player.Quit(0); });
    }
    code = player.Run();
    // Requests still in flight are cancelled (an upload loop waiting for one ends at once),
    // then the upload loops are stopped and joined, all before the player goes.
    platform::http::HttpClient::Instance().Shutdown();
    GameManager::Instance().StopUploads();
    Log::Info("== parlivo stopped");
    Log::CloseFile();
    return code;
}

} // namespace parlivo::app
