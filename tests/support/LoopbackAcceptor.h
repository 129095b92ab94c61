#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parlivo::test {

// A socket listening on 127.0.0.1 that hands each connection to serve on a thread of its
// own. Destruction stops accepting and waits for every connection's thread, so an owner
// declares it last: it goes first, while what serve uses still exists.
class LoopbackAcceptor {
public:
    // port 0: any free port. Throws when it cannot listen.
    explicit LoopbackAcceptor(std::function<void(int client)> serve, int port = 0);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    int Port() const { return _port; }
    // True once destruction began: long answers check it and end early.
    bool Stopping() const { return _stop.load(); }

private:
    std::function<void(int)> _serve;
    int _listen = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::vector<std::thread> _workers;
    std::thread _thread;
};

// A listening loopback socket on port (0: any free one, which port then holds).
int ListenLoopback(int& port);

} // namespace parlivo::test
