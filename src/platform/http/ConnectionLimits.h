#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace parlivo::platform::http {

// The connections one server holds, capped per server and per client address. A connection
// that waits for its next request (idle, or a client sending its headers slowly) is the
// one given up when a new one would pass a cap: the oldest such wait is closed, so a flood
// of idle connections can neither exhaust the file handles nor keep a real request out.
// When every held connection is busy, the new one is refused. One thread only.
class ConnectionLimits {
public:
    struct Options {
        std::size_t perServer = 256;
        std::size_t perAddress = 64;
    };

    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Waiting for a request: may be closed to make room.
        void Waiting(bool waiting);

    private:
        friend class ConnectionLimits;
        Slot() = default;
        std::weak_ptr<struct ConnectionTable> _table;
        std::uint64_t _id = 0;
    };

    explicit ConnectionLimits(Options options);
    ConnectionLimits() : ConnectionLimits(Options{}) {}
    ~ConnectionLimits();

    // A place for a new connection from peer, or nothing when it is refused. close is
    // called (at most once, while the slot lives) when the connection is given up.
    std::unique_ptr<Slot> Admit(const std::string& peer, std::function<void()> close);

    // Out of file handles: closes the oldest connections that wait for a request, up to
    // count, so that a new request gets a handle. How many were closed.
    std::size_t ShedWaiting(std::size_t count);
    // The pause before the next accept after a failed one, and how many waiting connections
    // that failure sheds: out of handles, a few are closed and accepting resumes at once.
    static constexpr std::size_t ShedPerFailedAccept = 4;

    std::size_t Held() const;
    // Connections closed to make room, and new ones refused, since the start.
    std::uint64_t Evicted() const;
    std::uint64_t Refused() const;

private:
    std::shared_ptr<ConnectionTable> _table;
};

} // namespace parlivo::platform::http
