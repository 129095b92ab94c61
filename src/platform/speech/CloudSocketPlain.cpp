// The translation socket over plain TCP, for ws:// endpoints (a stand-in on a loopback
// address; ParseEndpoint refuses ws:// anywhere else).
#include "platform/speech/CloudSocketStream.h"

namespace parlivo::platform::speech {

namespace {

namespace beast = boost::beast;

class PlainCloudSocket final : public CloudSocketStream<beast::tcp_stream> {
public:
    // Builds the host:port form for the upgrade request: host "localhost" and port "8080" give
    // "localhost:8080".
    PlainCloudSocket(const asio::any_io_executor& executor, const Endpoint& endpoint)
        : CloudSocketStream(executor), _hostHeader(endpoint.host + ":" + endpoint.port) {}

    asio::awaitable<Opened> Open(const asio::ip::tcp::resolver::results_type& addresses, const std::string& target,
                                 const Headers& headers, std::size_t maxMessageBytes) override {
        Opened opened;
        // Tries the addresses in turn until one accepts. redirect_error puts a failure into
        // opened.error, where it would otherwise be thrown out of the coroutine.
        co_await beast::get_lowest_layer(_ws).async_connect(addresses, asio::redirect_error(asio::use_awaitable, opened.error));
        // A Cancel that lands just after the connect has finished is turned into operation_aborted
        // here, so the upgrade is not started on a canceled socket.
        if (!Proceed(opened.error)) co_return opened;
        co_return co_await Upgrade(_hostHeader, target, headers, maxMessageBytes);
    }

private:
    std::string _hostHeader;
};

} // namespace

std::unique_ptr<CloudSocket> MakePlainCloudSocket(const asio::any_io_executor& executor, const Endpoint& endpoint) {
    return std::make_unique<PlainCloudSocket>(executor, endpoint);
}

} // namespace parlivo::platform::speech
