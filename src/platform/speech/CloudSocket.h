#pragma once
// The translation socket of the cloud recognizer: a WebSocket over TLS (wss://) or, for a
// stand-in on a loopback address, over plain TCP (ws://). The session talks to it through
// this interface only, so Beast's WebSocket code is compiled once per kind of socket, in a
// file of its own, and not again inside every coroutine of the session.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Asio.h"
#include "platform/speech/CloudSpeech.h"

namespace parlivo::platform::speech {

class CloudSocket {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // How an open went: error is clear when the socket is ready for messages.
    struct Opened {
        boost::system::error_code error;
        int status = 0;     // the service's HTTP status when it declined the upgrade, else 0
        std::string reason; // that answer's reason phrase
        std::string body;   // and its body
    };

    // One read: a message, or how the connection ended.
    struct Frame {
        enum class End { Message, Closed, TooBig, Broken } end = End::Message;
        std::string data;
        bool text = false;
        int closeCode = 0;       // Closed: the code of the service's close frame
        std::string closeReason; // Closed: its reason
        std::string error;       // Broken: what went wrong
    };

    virtual ~CloudSocket() = default;

    // Connects to one of the resolved addresses, shakes hands (TLS for wss://) and asks for
    // the upgrade to target with headers. Messages larger than maxMessageBytes end a read
    // with TooBig.
    virtual asio::awaitable<Opened> Open(const asio::ip::tcp::resolver::results_type& addresses, const std::string& target,
                                         const Headers& headers, std::size_t maxMessageBytes) = 0;
    // One read and one write may be under way at the same time.
    virtual asio::awaitable<Frame> Read() = 0;
    virtual asio::awaitable<boost::system::error_code> Write(std::string data, bool binary) = 0;
    // Ends whatever the socket is doing (an open, a read, a write): they finish with an error.
    virtual void Cancel() = 0;
};

// Over TLS, the service's certificate checked against endpoint.host (wss://).
std::unique_ptr<CloudSocket> MakeTlsCloudSocket(const asio::any_io_executor& executor, const Endpoint& endpoint);
// Over plain TCP (ws://, which ParseEndpoint accepts for a loopback address only).
std::unique_ptr<CloudSocket> MakePlainCloudSocket(const asio::any_io_executor& executor, const Endpoint& endpoint);

} // namespace parlivo::platform::speech
