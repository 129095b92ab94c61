// The translation socket over TLS, for wss:// endpoints.
#include "platform/speech/CloudSocketTls.h"

namespace parlivo::platform::speech {

namespace {

namespace beast = boost::beast;

asio::ssl::context ClientContext() {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    // The handshake fails unless the service's certificate chains to an authority in the system's
    // default store, loaded above.
    tls.set_verify_mode(asio::ssl::verify_peer);
    return tls;
}

// The TLS context comes before the stream that uses it.
struct TlsContext {
    asio::ssl::context tls = ClientContext();
};

// Bases are built in the order listed and destroyed in reverse, so tls is ready before the stream
// is constructed with it and outlives it. As a plain member, tls would be built too late.
class TlsCloudSocket final : private TlsContext, public CloudSocketStream<CloudTlsStream> {
public:
    TlsCloudSocket(const asio::any_io_executor& executor, const Endpoint& endpoint)
        : CloudSocketStream(executor, tls), _host(endpoint.host) {}

    asio::awaitable<Opened> Open(const asio::ip::tcp::resolver::results_type& addresses, const std::string& target,
                                 const Headers& headers, std::size_t maxMessageBytes) override {
        Opened opened;
        // Names the host in the TLS greeting, so a server with several certificates can pick the
        // right one; it must be set before the handshake.
        SSL_set_tlsext_host_name(_ws.next_layer().native_handle(), _host.c_str());
        // verify_peer alone would accept a valid certificate of another host; this also matches
        // its name.
        _ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(_host));
        co_await beast::get_lowest_layer(_ws).async_connect(addresses, asio::redirect_error(asio::use_awaitable, opened.error));
        if (!Proceed(opened.error)) co_return opened;
        co_await _ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                  asio::redirect_error(asio::use_awaitable, opened.error));
        // A failed certificate check stops here, before target and headers are sent.
        if (!Proceed(opened.error)) co_return opened;
        co_return co_await Upgrade(_host, target, headers, maxMessageBytes);
    }

private:
    std::string _host;
};

} // namespace

std::unique_ptr<CloudSocket> MakeTlsCloudSocket(const asio::any_io_executor& executor, const Endpoint& endpoint) {
    return std::make_unique<TlsCloudSocket>(executor, endpoint);
}

} // namespace parlivo::platform::speech
