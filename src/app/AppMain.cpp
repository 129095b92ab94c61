#include "app/AppMain.h"

#include <cstdio>
#include <iostream>

#include "app/AppOptions.h"
#include "app/GameManager.h"
#include "app/Startup.h"
#include "app/Transcribe.h"
#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/http/HttpClient.h"
#include "platform/plugin/NativePluginProxyImpl.h"
#include "platform/store/Profile.h"
#include "services/BackendConfig.h"

namespace parlivo::app {

using platform::Log;
using platform::engine::Player;
using platform::store::Profile;

int AppMain(int argc, char** argv) {
    std::string error;
    auto options = ParseAppOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "parlivo: %s\n%s", error.c_str(), AppUsage().c_str());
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

    std::unique_ptr<Profile> profile;
    try {
        profile = Profile::Open(options->profileDir.empty() ? Profile::DefaultDir() : std::filesystem::path(options->profileDir));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parlivo: %s\n", e.what());
        return 1;
    }
    Log::SetFile(profile->LogFile());
    platform::plugin::NativePluginProxyImpl::SetProfileDir(profile->Dir());
    Log::Info("== parlivo " PARLIVO_VERSION " profile " + profile->Dir().string());

    if (options->command == "transcribe") {
        int result = RunTranscribe(*options);
        Log::CloseFile();
        return result;
    }

    Player player;
    int code = 0;
    if (!BuildScene(*options, code)) {
        return code;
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
