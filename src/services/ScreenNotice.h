#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace parlivo::services {

// The toast and the screen lock of the current screen, for the layers that sit below the
// UI (transport, plugin bridge, translation controller). The UI's side is filled in at
// start-up; until then a toast is logged as a warning and a lock does nothing. Main
// thread only.
class ScreenNotice {
public:
    // key is an interface text key; the filler localises it.
    static inline std::function<void(const std::string& key)> ShowToastHook;
    static inline std::function<void(std::int64_t second)> ScreenLockHook;
    static inline std::function<void()> ScreenUnlockHook;

    static void ShowToast(const std::string& key);
    // Covers the screen; with second > 0 the lock lifts by itself after that many seconds.
    static void OnScreenLock(std::int64_t second);
    static void OnScreenUnlock();
};

} // namespace parlivo::services
