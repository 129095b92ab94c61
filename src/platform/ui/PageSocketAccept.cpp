/*
 * Answers the upgrade on plain sockets by instantiating AcceptPageOn for them.
 */
#include "platform/ui/PageSocketLoop.h"

namespace parlivo::platform::ui {

asio::awaitable<void> AcceptPage(PlainSocket& ws, const PageRequest& request) { return AcceptPageOn(ws, request); }

} // namespace parlivo::platform::ui
