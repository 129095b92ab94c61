/*
 * Compiles the TLS socket's Write, the definition behind CloudSocketTls.h's extern template
 * declaration.
 */
#include "platform/speech/CloudSocketTls.h"

namespace parlivo::platform::speech {

template auto CloudSocketStream<CloudTlsStream>::Write(std::string data, bool binary)
    -> asio::awaitable<boost::system::error_code>;

} // namespace parlivo::platform::speech
