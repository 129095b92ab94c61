#include "app/Startup.h"

#include "app/MainThreadDispatcher.h"
#include "app/PluginManager.h"
#include "app/SceneManager.h"
#include "app/UIController.h"
#include "bridge/PluginProxy.h"
#include "platform/engine/Log.h"
#include "platform/engine/SceneObject.h"
#include "platform/speech/SpeechEngine.h"
#include "platform/store/Profile.h"
#include "speech/MainController.h"

namespace parlivo::app {

using platform::engine::SceneObject;

bool BuildScene(const AppOptions& options, int& exitCode) {
    auto* profile = platform::store::Profile::Current();
    platform::Log::Info("== start, profile kept in " + profile->Dir().string());
    // --engine wins over the region the backend hands out; --script feeds the scripted engine.
    if (!options.engine.empty()) platform::speech::SpeechEngines::SetOverride(options.engine);
    if (!options.script.empty()) platform::speech::SpeechEngines::SetScriptFile(options.script);

    // The app object carries the controller and the speech and audio components.
    auto* app = SceneObject::Create("App");
    app->AddComponent<UIController>();
    app->AddComponent<speech::MainController>();

    auto* plugins = SceneObject::Create("Plugins");
    plugins->AddComponent<PluginManager>();
    plugins->AddComponent<bridge::PluginProxy>();

    auto* scenes = SceneObject::Create("SceneManager");
    scenes->AddComponent<SceneManager>();

    // The queue exists before any other thread can hand it an action.
    MainThreadDispatcher::Instance();
    return true;
}

} // namespace parlivo::app
