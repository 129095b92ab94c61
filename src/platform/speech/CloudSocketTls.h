#pragma once
// The stream of the translation socket over TLS. Its WebSocket reads, writes and upgrade
// are compiled in CloudSocketTlsRead.cpp, CloudSocketTlsWrite.cpp and
// CloudSocketTlsUpgrade.cpp, the rest (connecting, the TLS handshake) in CloudSocketTls.cpp:
// in one file, Beast's code over TLS needed more memory than a small machine's compiler should.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/speech/CloudSocketStream.h"

namespace parlivo::platform::speech {

using CloudTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
extern template auto CloudSocketStream<CloudTlsStream>::Read() -> asio::awaitable<Frame>;
extern template auto CloudSocketStream<CloudTlsStream>::Write(std::string data, bool binary)
    -> asio::awaitable<boost::system::error_code>;
extern template auto CloudSocketStream<CloudTlsStream>::Upgrade(const std::string& hostHeader, const std::string& target,
                                                                const Headers& headers, std::size_t maxMessageBytes)
    -> asio::awaitable<Opened>;

} // namespace parlivo::platform::speech
