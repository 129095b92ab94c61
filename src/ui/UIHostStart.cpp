#include "ui/UIHostStart.h"

#include <cstdio>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/store/Profile.h"
#include "platform/ui/PageDevice.h"
#include "platform/ui/UIHostComponent.h"
#include "screens/HomeView.h"
#include "services/BackendConfig.h"
#include "ui/UIInstall.h"

namespace parlivo::ui {

using namespace platform::ui;
using platform::engine::SceneObject;

bool StartUI(const app::AppOptions& options, int& exitCode) {
    InstallUI();
    screens::HomeView::Install();
    auto* object = SceneObject::Create("UIHost");
    object->DontDestroyOnLoad();
    if (options.headless) {
        object->AddComponent<HeadlessLayout>();
        return true;
    }
    auto* profile = platform::store::Profile::Current();
    UIHost::Options hostOptions;
    // The command line wins over the configuration file, which wins over the defaults.
    std::string configuredListen;
    int configuredPort = 0;
    try {
        configuredListen = services::BackendConfig::Current().uiListen;
        configuredPort = services::BackendConfig::Current().uiPort;
    } catch (const std::exception&) {
        // An unreadable configuration is reported by the services' own start-up.
    }
    hostOptions.listen = !options.uiListen.empty() ? options.uiListen : !configuredListen.empty() ? configuredListen : "127.0.0.1";
    hostOptions.port = options.uiPort > 0 ? options.uiPort : configuredPort > 0 ? configuredPort : DefaultUIPort;
    if (profile) hostOptions.certDir = profile->Dir();
    auto host = std::make_unique<UIHost>(platform::engine::Player::Instance(), hostOptions);
    std::string error;
    if (!host->Start(error)) {
        platform::Log::Error(error);
        std::fprintf(stderr, "parlivo: %s\n", error.c_str());
        exitCode = 1;
        return false;
    }
    InstallPageDevice(*host);
    // The address (and pairing code) are for the person starting the app, so they go to
    // the terminal, not to the log.
    std::printf("Parlivo UI: %s\n", host->Url().c_str());
    // A second start on this profile points its user here.
    if (profile) profile->SetHolderNote("its window is at " + host->Url());
    if (host->Secure()) {
        std::printf("Pairing code: %s\n", host->PairingCode().c_str());
        std::printf("Certificate fingerprint (SHA-256): %s\n", host->Fingerprint().c_str());
        std::printf("Open %s?code=%s on the device.\n", host->Url().c_str(), host->PairingCode().c_str());
    }
    std::fflush(stdout);
    if (options.openBrowser && !host->Secure()) {
        std::string browserProfile = profile ? (profile->Dir() / "browser").string() : "/tmp/parlivo-browser";
        if (!OpenBrowserWindow(host->Url(), browserProfile)) std::printf("Open %s in a browser.\n", host->Url().c_str());
        std::fflush(stdout);
    }
    object->AddComponent<UIHostComponent>(std::move(host));
    return true;
}

} // namespace parlivo::ui
