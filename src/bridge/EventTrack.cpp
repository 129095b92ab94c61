/*
 * Sends translation-screen usage events through PluginProxy with tag 0, using one stored integer
 * to report first use.
 */
#include "bridge/EventTrack.h"

#include "bridge/LogEventType.h"
#include "bridge/PluginProxy.h"
#include "platform/engine/Log.h"
#include "platform/store/SettingsStore.h"
#include "platform/text/Format.h"

namespace parlivo::bridge {

void EventTrack::TranslateScreenStarted(const std::string& screenEvent) {
    auto* store = platform::store::SettingsStore::Current();
    if (!store) {
        platform::Log::Warning("first-use marker not available: no settings store");
    } else if (store->GetInt(FirstTranslateKey, 0) != 1) {
        // The event goes out before the marker is stored, so a stop between the two repeats the
        // event instead of losing it.
        PluginProxy::LogEvent(0, LogEventType::LogEventFirstOpenTranslate);
        store->SetInt(FirstTranslateKey, 1);
    }
    PluginProxy::LogEvent(0, screenEvent);
}

void EventTrack::TranslateScreenClosed(const std::string& timeEvent, double milliseconds) {
    PluginProxy::LogEvent(0, timeEvent, platform::text::ToText(milliseconds));
}

} // namespace parlivo::bridge
