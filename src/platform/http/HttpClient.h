#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Asio.h"

namespace parlivo::platform::http {

struct Header {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::string fileName;
    std::string data;
    std::string contentType = "application/octet-stream";
};

struct Request {
    std::string method = "POST";
    std::string url;
    std::vector<Header> headers; // sent in this order, after the request line
    std::string body;            // ignored when parts is not empty
    std::vector<FormPart> parts; // non-empty: the body is a multipart form of these parts
    double timeoutSeconds = 100;
    // An answer that is read as it arrives (server-sent events): each piece of a 2xx
    // answer's body goes to onBody, on the completion's executor and before the completion,
    // whose body then stays empty. Other answers are collected as usual.
    std::function<void(std::string)> onBody;
    // > 0: the request fails as a time-out when nothing arrives for this long.
    double stallSeconds = 0;
    // Set through HttpClient::Cancel: the request ends (closing its connection) and
    // completes with Failure::Cancelled.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// Why a request produced no usable answer.
enum class Failure {
    None,      // an answer was received (any status)
    Timeout,   // the time limit passed
    Connect,   // no connection could be made (refused, unresolvable host)
    Transport, // the exchange broke (reset, TLS failure, malformed answer)
    Cancelled, // the client shut down while the request was in flight
};

struct Response {
    Failure failure = Failure::None;
    int status = 0; // HTTP status; 0 when no answer arrived
    std::string body;
    std::string error; // the transport's message when failure is not None
    bool Received() const { return failure == Failure::None; }
};

const char* FailureName(Failure failure);

// The process's HTTP client: libcurl's multi interface on one worker thread. Requests may
// be started from any thread; each completion is posted to the executor given with it, so
// a coroutine on the main thread resumes there and one on a worker's io_context resumes on
// that worker. TLS peers are always verified; only http and https are spoken; redirects
// are not followed.
class HttpClient {
public:
    static HttpClient& Instance();

    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    using Completion = std::function<void(Response)>;
    void Start(Request request, asio::any_io_executor executor, Completion done);

    template <typename Token>
    auto AsyncSend(Request request, Token&& token) {
        return asio::async_initiate<Token, void(Response)>(
            [this](auto handler, Request req) {
                auto executor = asio::get_associated_executor(handler);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                Start(std::move(req), asio::any_io_executor(executor),
                      [shared](Response r) { (*shared)(std::move(r)); });
            },
            token, std::move(request));
    }

    // Awaitable form: resumes on the awaiting coroutine's executor.
    asio::awaitable<Response> Send(Request request) {
        co_return co_await AsyncSend(std::move(request), asio::use_awaitable);
    }

    // Cancels every request in flight (each completes with Failure::Cancelled) and stops
    // the worker. Requests started afterwards complete with Cancelled at once.
    void Shutdown();
    // Stops the requests started with this flag (see Request::cancel); any thread.
    void Cancel(const std::shared_ptr<std::atomic<bool>>& flag);
    // Requests started and not yet completed.
    std::size_t InFlight() const;

    // Largest answer body accepted; a longer one fails as a transport error.
    static constexpr std::size_t MaxResponseBytes = 64u << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace parlivo::platform::http
