#pragma once
// The WebSocket session of one page, entered by the HTTP side of the UI host once a request
// asks for the upgrade and may have it.
#include <memory>
#include <string>

#include "platform/ui/PageStream.h"
#include "platform/ui/UIHostImpl.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace parlivo::platform::ui {

using PageRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Accepts the upgrade, makes the page the active one and runs it until it closes.
asio::awaitable<void> RunPageSocket(std::shared_ptr<UIHost::Impl> host, PageStream stream, PageRequest request,
                                    std::string peer);

} // namespace parlivo::platform::ui
