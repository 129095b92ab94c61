#include "ui/UIHostStart.h"

#include <cstdio>

#include "platform/engine/Log.h"
#include "platform/engine/Player.h"
#include "platform/engine/SceneObject.h"
#include "platform/store/Profile.h"
#include "platform/ui/PageDevice.h"
#include "platform/ui/UIHostComponent.h"
#include "services/BackendConfig.h"

namespace parlivo::ui {

using namespace platform::ui;
using platform::engine::SceneObject;

bool StartUI(const app::AppOptions& options, int& exitCode) {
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
    hostOptions.newPairingCode = options.newPairingCode;
    auto host = std::make_unique<UIHost>(platform::engine::Player::Instance(), hostOptions);
    if (auto started = host->Start(); !started) {
        const std::string& error = started.error().text;
        platform::Log::Info("== cannot start: " + error);
        if (host->AddressInUse()) {
            std::string address = hostOptions.listen.find(':') != std::string::npos ? "[" + hostOptions.listen + "]" : hostOptions.listen;
            std::fprintf(stderr,
                         "parlivo: %s:%d is already in use: Parlivo may already be open at http://%s:%d/ "
                         "(or start this one on another port with --ui-port N)\n",
                         address.c_str(), hostOptions.port, address.c_str(), hostOptions.port);
        } else {
            std::fprintf(stderr, "parlivo: %s\n", error.c_str());
        }
        exitCode = 1;
        return false;
    }
    InstallPageDevice(*host);
    // The address (and pairing code) are for the person starting the app, so they go to
    // the terminal, not to the log; they come once the first frame has run, after what the
    // start-up had to say, so that they are the last lines before the app goes quiet.
    // A second start on this profile points its user here.
    if (profile) profile->SetHolderNote("its window is at " + host->Url());
    std::string browserProfile = profile ? (profile->Dir() / "browser").string() : "/tmp/parlivo-browser";
    platform::engine::Player::Instance().After(0, [raw = host.get(), open = options.openBrowser, browserProfile,
                                                   listen = hostOptions.listen] {
        std::string url = raw->Url();
        if (raw->Secure()) {
            std::printf("Parlivo UI: %s\n", url.c_str());
            std::printf("Pairing code: %s\n", raw->PairingCode().c_str());
            std::printf("Certificate fingerprint (SHA-256): %s\n", raw->Fingerprint().c_str());
            std::printf("Open %s?code=%s on the device.\n", url.c_str(), raw->PairingCode().c_str());
        } else if (std::string why; open && !OpenBrowserWindow(url, browserProfile, why)) {
            std::printf("No browser window opened (%s); open %s in a browser.\n", why.c_str(), url.c_str());
        } else {
            std::printf("Parlivo UI: %s\n", url.c_str());
        }
        if (!raw->Secure() && listen != "127.0.0.1") {
            std::printf("%s is a loopback address: only this machine can open the page, so there is no pairing "
                        "(listen on a network address such as 0.0.0.0 to pair a phone).\n",
                        listen.c_str());
        }
        std::fflush(stdout);
    });
    object->AddComponent<UIHostComponent>(std::move(host));
    return true;
}

} // namespace parlivo::ui
