/*
 * Compiles the TLS socket's Upgrade here, so that files including CloudSocketTls.h link to it
 * without instantiating it themselves.
 */
#include "platform/speech/CloudSocketTls.h"

namespace parlivo::platform::speech {

template auto CloudSocketStream<CloudTlsStream>::Upgrade(const std::string& hostHeader, const std::string& target,
                                                         const Headers& headers, std::size_t maxMessageBytes)
    -> asio::awaitable<Opened>;

} // namespace parlivo::platform::speech
