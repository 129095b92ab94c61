/*
 * Runs the session of a page connected without TLS, by instantiating the RunPageSocketOn template
 * for a plain TCP stream.
 */
#include "platform/ui/PageSocketLoop.h"

namespace parlivo::platform::ui {

asio::awaitable<void> RunPageSocket(std::shared_ptr<UIHost::Impl> host, boost::beast::tcp_stream stream,
                                    PageRequest request, std::string peer) {
    return RunPageSocketOn(std::move(host), std::move(stream), std::move(request), std::move(peer));
}

} // namespace parlivo::platform::ui
