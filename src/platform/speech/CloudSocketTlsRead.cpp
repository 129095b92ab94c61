/*
 * Compiles the TLS socket's Read, which CloudSocketTls.h declares extern.
 */
#include "platform/speech/CloudSocketTls.h"

namespace parlivo::platform::speech {

template auto CloudSocketStream<CloudTlsStream>::Read() -> asio::awaitable<Frame>;

} // namespace parlivo::platform::speech
