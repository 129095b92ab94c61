#include "app/Startup.h"

#include "platform/engine/Log.h"
#include "platform/store/Profile.h"

namespace parlivo::app {

bool BuildScene(const AppOptions& options, int& exitCode) {
    auto* profile = platform::store::Profile::Current();
    platform::Log::Info("== headless start, profile kept in " + profile->Dir().string());
    return true;
}

} // namespace parlivo::app
