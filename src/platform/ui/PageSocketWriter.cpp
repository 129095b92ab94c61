/*
 * Forwards a plain socket to WritePageOn; ws and done must outlive the awaitable.
 */
#include "platform/ui/PageSocketLoop.h"

namespace parlivo::platform::ui {

asio::awaitable<void> WritePage(PlainSocket& ws, std::shared_ptr<PageSession> session, bool& done) {
    return WritePageOn(ws, std::move(session), done);
}

} // namespace parlivo::platform::ui
