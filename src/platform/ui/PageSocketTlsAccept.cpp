/*
 * Hands a TLS socket and its page request to AcceptPageOn and returns that awaitable.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "platform/ui/PageSocketLoop.h"

namespace parlivo::platform::ui {

asio::awaitable<void> AcceptPage(TlsSocket& ws, const PageRequest& request) { return AcceptPageOn(ws, request); }

} // namespace parlivo::platform::ui
