#pragma once
#include <functional>
#include <string>

#include "Backend.h"
#include "platform/Asio.h"

namespace parlivo::devserver {

// Serves the backend over HTTP/1.1 on address:port (port 0: any free port). onListening
// receives the bound port once the socket listens. Runs on io until it stops.
void StartHttpServer(asio::io_context& io, const std::string& address, unsigned short port, Backend& backend,
                     std::function<void(unsigned short)> onListening);

} // namespace parlivo::devserver
