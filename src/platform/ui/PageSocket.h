#pragma once
// The WebSocket session of one page, entered by the HTTP side of the UI host once a request
// asks for the upgrade and may have it.
#include <memory>
#include <string>

#include "platform/ui/UIHostImpl.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace parlivo::platform::ui {

using PageRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Asio's own TLS stream: Beast's ssl_stream adds write coalescing that the page does not
// need and that costs much compiling.
using TlsStream = asio::ssl::stream<boost::beast::tcp_stream>;

// Accepts the upgrade, makes the page the active one and runs it until it closes.
asio::awaitable<void> RunPageSocket(std::shared_ptr<UIHost::Impl> host, boost::beast::tcp_stream stream,
                                    PageRequest request, std::string peer);
asio::awaitable<void> RunPageSocket(std::shared_ptr<UIHost::Impl> host, TlsStream stream, PageRequest request,
                                    std::string peer);

} // namespace parlivo::platform::ui
