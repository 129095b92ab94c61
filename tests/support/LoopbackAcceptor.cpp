/*
 * Accepts loopback connections on one thread and runs the given function for each on a thread of
 * its own. Worker threads are kept until destruction, which ends the accept loop first and then
 * joins them.
 */
#include "support/LoopbackAcceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace parlivo::test {

int ListenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 the system picks the port, so the bound address is read back.
    port = ntohs(addr.sin_port);
    return fd;
}

LoopbackAcceptor::LoopbackAcceptor(std::function<void(int)> serve, int port) : _serve(std::move(serve)), _port(port) {
    _listen = ListenLoopback(_port);
    _thread = std::thread([this] {
        while (!_stop) {
            pollfd p{_listen, POLLIN, 0};
            // The 50 ms limit lets the loop notice _stop when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::lock_guard lock(_mutex);
            // The descriptor passes to _serve, which must close it.
            _workers.emplace_back([this, client] { _serve(client); });
        }
    });
}

LoopbackAcceptor::~LoopbackAcceptor() {
    _stop = true;
    // Joined first, so no worker can be added after the swap.
    _thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(_mutex);
        workers.swap(_workers);
    }
    for (auto& w : workers) w.join();
    ::close(_listen);
}

} // namespace parlivo::test
