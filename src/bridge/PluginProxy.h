#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/PluginResults.h"
#include "platform/engine/Component.h"
#include "services/HttpResponse.h"
#include "services/LoginRsp.h"

namespace parlivo::services {
class BaseSession;
}

namespace parlivo::bridge {

// The application's only road to the host plugin library "plugins". All operations are
// static; the component only runs the start-up once, when it is created. Outgoing calls
// are made from the main thread; answers arrive on the plugin's threads and are handed
// to the main thread before anything else looks at them.
class PluginProxy : public platform::engine::Component {
public:
    static bool hasPluginImpl() { return _hasPluginImpl; }
    static const std::string& pluginJsonConfig() { return _pluginJsonConfig; }
    static bool IsInitialised() { return _initialised; }

    // Platform-account sign-in: sessionType "SessionGoogle" or "SessionAppleSign". cb gets
    // the backend's sign-in envelope, or nothing when the plugin's answer is a failure.
    using LoginCallback = std::function<void(const std::optional<services::HttpResponse<services::LoginRsp>>&)>;
    static void userItemsLogin(const std::string& sessionType,
                               const std::optional<std::map<std::string, std::string>>& itemDict, LoginCallback cb);
    static std::int32_t globalSessionId() { return _globalSessionId; }
    static const std::vector<std::shared_ptr<services::BaseSession>>& sessionList() { return _sessionList; }

    // Tracked events (logged always; sent to the plugin when present).
    static void LogEvent(std::int32_t logTag, const std::string& eventName,
                         const std::optional<std::string>& args = std::nullopt);

    static std::string getPackageName();
    static std::string getVersionName();
    static std::string getVersionCode();
    static std::string getMacAddress();
    static void getSystemContactInfos();
    // Whether a platform-account sign-in (Google, Apple) can succeed on this host.
    static bool platformSignInIsSupported();
    static bool pipIsSupported();
    static void pipInit(std::int32_t pipContentType, std::int32_t pipSizeType);
    static bool pipIsPlaying();
    static void pipTranslatingText(const std::string& newStr);
    static void pipAppendText(const std::string& newStr);

    // The four answer callbacks, as the plugin calls them (any thread). The C entries the
    // library receives forward here.
    static void onSessionResult(const std::string& resultinfo);
    static void onSocialResult(const std::string& resultinfo);
    static void onPlatformResult(const std::string& resultinfo);
    static void platformInvoke(const std::string& invokeparam);

    // Without the plugin, a request that would wait for a plugin answer (contacts,
    // platform sign-in) completes as a failure after this many seconds of frame time.
    static constexpr double NoPluginAnswerTimeLimit = 5.0;

    // Tests: forget the bridge state so the next component runs the start-up again.
    static void ResetForTesting();

protected:
    void Awake() override;

private:
    static void StartUp();
    static void HandlePlatformResult(const std::string& resultinfo);
    static void HandleSessionResult(const std::string& resultinfo);
    static void RemoveSession(const services::BaseSession* session);

    static inline bool _hasPluginImpl = false;
    static inline bool _initialised = false;
    static inline std::string _pluginJsonConfig;
    static inline std::int32_t _globalSessionId = 0;
    static inline std::vector<std::shared_ptr<services::BaseSession>> _sessionList;
};

} // namespace parlivo::bridge
