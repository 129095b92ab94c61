/*
 * Forwards a TLS socket to WritePageOn; ws and done are references that must outlive the
 * awaitable.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "platform/ui/PageSocketLoop.h"

namespace parlivo::platform::ui {

asio::awaitable<void> WritePage(TlsSocket& ws, std::shared_ptr<PageSession> session, bool& done) {
    return WritePageOn(ws, std::move(session), done);
}

} // namespace parlivo::platform::ui
