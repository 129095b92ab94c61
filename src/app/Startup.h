#pragma once
#include <string>

#include "app/AppOptions.h"
#include "platform/Result.h"

namespace parlivo::platform::engine {
class SceneObject;
}

namespace parlivo::app {

// Loads the configuration and chooses the speech engine, the microphone and the speaker
// from the command line. An error with a one-line reason when the app cannot run.
platform::Result<void> ConfigureServices(const AppOptions& options);

// The object that carries the UI state machine, the microphone, the audio player, the
// recognition and synthesis components and the translation controller (which finds the
// others on it).
platform::engine::SceneObject* BuildAppObject();

// Wires the layers (InstallLayers), then creates the scene's objects and components in
// the start-up order of the app. Returns
// false (with the exit code to use) when the app cannot start.
bool BuildScene(const AppOptions& options, int& exitCode);

} // namespace parlivo::app
