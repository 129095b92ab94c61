#include "screens/Toast.h"

#include "app/SceneManager.h"
#include "platform/engine/Log.h"
#include "ui/UIManager.h"

namespace parlivo::screens {

void Toast::Show(const std::string& text) {
    if (auto* scene = app::SceneManager::Current()) scene->ShowToast(text);
    else platform::Log::Warning("a toast with no scene to show it on");
}

} // namespace parlivo::screens
