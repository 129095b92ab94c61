/*
 * Each call checks its hook before forwarding, because invoking an empty std::function throws
 * std::bad_function_call; only the toast leaves a trace when its hook is empty.
 */
#include "services/ScreenNotice.h"

#include "platform/engine/Log.h"

namespace parlivo::services {

void ScreenNotice::ShowToast(const std::string& key) {
    if (ShowToastHook) {
        ShowToastHook(key);
    } else {
        platform::Log::Warning("toast without a screen: " + key);
    }
}

void ScreenNotice::OnScreenLock(std::int64_t second) {
    if (ScreenLockHook) ScreenLockHook(second);
}

void ScreenNotice::OnScreenUnlock() {
    if (ScreenUnlockHook) ScreenUnlockHook();
}

} // namespace parlivo::services
