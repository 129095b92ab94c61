#pragma once
#include <cxxabi.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/Asio.h"
#include "platform/http/HttpClient.h"
#include "platform/text/Json.h"
#include "services/HttpResponse.h"
#include "services/LoginRsp.h"

namespace parlivo::services {

// JSON POST with request signing, over the platform HTTP client. Each call makes exactly
// one request; callers decide what a failure means.
class HttpUtils {
public:
    // One signing entry: a request member's name and its text form.
    struct Body {
        std::string Key;
        std::string Value;
    };

    // Header names and values, sent in this order.
    using Headers = std::vector<platform::http::Header>;

    // The sign-in whose user id and access token sign requests (the account's signer). Set
    // by every successful sign-in and cleared by a sign-out or a rejected token (main
    // thread), read by signing on any thread.
    static std::shared_ptr<const LoginRsp> loginData();
    static void SetLoginData(std::optional<LoginRsp> data);

    // Time limits in seconds: Post gives up after PostTimeout, PostAsync and uploads after
    // DefaultTimeout. Tests shorten them; nothing else changes them.
    static double PostTimeout;
    static double DefaultTimeout;

    // Parsed answer of a 200, or nothing. A 401 starts the sign-in failure handling.
    template <typename TRequest, typename TResponse>
    static asio::awaitable<std::optional<TResponse>> Post(std::string url, TRequest req,
                                                          std::function<void(const std::optional<TResponse>&)> cb = {},
                                                          std::optional<Headers> headers = std::nullopt) {
        auto envelope = co_await PostResult<TRequest, TResponse>(std::move(url), std::move(req), std::move(headers));
        if (cb) cb(envelope.data);
        co_return std::move(envelope.data);
    }

    // Post's request and rules (a 200 only, PostTimeout, a 401 starts the sign-in failure
    // handling), with the reason in the envelope when there is no answer: no connection or
    // no answer in time (failure.unreachable, the error code Timeout or RequestError), the
    // answer's status (failure.status), or an unreadable body (Unreadable).
    template <typename TRequest, typename TResponse>
    static asio::awaitable<HttpResponse<TResponse>> PostResult(std::string url, TRequest req,
                                                               std::optional<Headers> headers = std::nullopt) {
        auto request = Prepare(std::move(url), platform::text::OrderedJson(req), headers, PostTimeout, loginData());
        auto response = co_await platform::http::HttpClient::Instance().Send(std::move(request.http));
        HttpResponse<TResponse> envelope;
        std::string text;
        if (!PostOutcome(request, response, text)) {
            DescribePostFailure(response, envelope.errorCode, envelope.exception, envelope.failure);
            co_return envelope;
        }
        try {
            envelope.data = platform::text::FromJson<TResponse>(text);
        } catch (const std::exception& e) {
            LogPostException(e.what());
            envelope.errorCode = HttpErrorCode::Unreadable;
            envelope.exception = HttpError{TypeName<TResponse>() + " DeserializeObject exception: " + e.what()};
        }
        co_return envelope;
    }

    // A POST that succeeds with any 2xx status, whatever its body (an empty or "null" body
    // included), signed for signer (unsigned when it is null); on success the envelope
    // holds a default TResponse. Used where the answer carries nothing the caller needs and
    // a success must not be mistaken for a failure. A 401 starts the sign-in failure
    // handling as in Post.
    template <typename TRequest, typename TResponse>
    static asio::awaitable<HttpResponse<TResponse>> PostAccepted(std::string url, TRequest req,
                                                                 std::shared_ptr<const LoginRsp> signer) {
        auto request = Prepare(std::move(url), platform::text::OrderedJson(req), std::nullopt, PostTimeout, signer);
        auto response = co_await platform::http::HttpClient::Instance().Send(std::move(request.http));
        HttpResponse<TResponse> envelope;
        std::string text;
        if (PostOutcome(request, response, text, true)) {
            envelope.data = TResponse{};
        } else {
            DescribePostFailure(response, envelope.errorCode, envelope.exception, envelope.failure);
        }
        co_return envelope;
    }

    // Always an envelope: the parsed answer, or the error code and error.
    template <typename TRequest, typename TResponse>
    static asio::awaitable<HttpResponse<TResponse>> PostAsync(std::string url, TRequest req,
                                                              std::function<void(const HttpResponse<TResponse>&)> cb = {},
                                                              std::optional<Headers> headers = std::nullopt) {
        auto request = Prepare(std::move(url), platform::text::OrderedJson(req), headers, DefaultTimeout, loginData());
        auto response = co_await platform::http::HttpClient::Instance().Send(std::move(request.http));
        HttpResponse<TResponse> envelope;
        envelope.failure = FailureDetail(response);
        if (PostAsyncOutcome(request.url, response, envelope.errorCode, envelope.exception, envelope.errorMsg)) {
            try {
                envelope.data = platform::text::FromJson<TResponse>(response.body);
            } catch (const std::exception& e) {
                envelope.data.reset();
                envelope.exception = HttpError{TypeName<TResponse>() + " DeserializeObject exception: " + e.what()};
                envelope.errorCode = HttpErrorCode::Unreadable;
            }
        }
        if (cb) cb(envelope);
        co_return envelope;
    }

    // Adds "Sign", "Timestamp", "Nonce" and "Authorization" to a request when a sign-in is
    // recorded; adds nothing otherwise.
    static void HeaderSign(platform::http::Request* client, const platform::text::OrderedJson* param);
    template <typename T>
    static void HeaderSign(platform::http::Request* client, const T* param) {
        if (!param) return;
        platform::text::OrderedJson j = *param;
        HeaderSign(client, &j);
    }

    // The signing entries of a request: one per member, in member order.
    static std::vector<Body> GetBodyList(const platform::text::OrderedJson& obj);
    template <typename T>
    static std::vector<Body> GetBodyList(const T& obj) {
        return GetBodyList(platform::text::OrderedJson(obj));
    }
    // Text form of one member value: "" for null, plain text for numbers, bools ("True" /
    // "False") and strings, compact JSON for objects and lists.
    static std::string GetPropertyValue(const platform::text::OrderedJson& value);
    static bool IsPrimitiveType(const platform::text::OrderedJson& value);
    // The text that is digested into "Sign": sorted "key=value" entries joined by "&", then
    // the user id, the signing text, "\n", timestamp, "\n", nonce.
    static std::string SigningText(const std::vector<Body>& entries, const std::string& userId,
                                   const std::string& signText, const std::string& timestamp, const std::string& nonce);
    // MD5 of the UTF-8 bytes, 32 lowercase hexadecimal digits.
    static std::string CalculateMD5Hash(const std::string& input);

    // The pseudo-random generator of the last signing.
    static std::mt19937_64& random();

    template <typename T>
    static std::string TypeName() {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
        std::string out = status == 0 && name ? name : typeid(T).name();
        std::free(name);
        return out;
    }

    // What a screen needs to explain a failed request; all empty for a 2xx answer.
    static HttpFailureDetail FailureDetail(const platform::http::Response& response);
    // PostAsync's error codes; true when the body should be parsed.
    static bool PostAsyncOutcome(const std::string& url, const platform::http::Response& response, std::int32_t& code,
                                 std::optional<HttpError>& exception, std::optional<std::string>& errorMsg);
    // The envelope of a request made without HttpUtils (a multipart upload): the error code,
    // error and failure detail of a response that is not a 2xx answer. False for a 2xx.
    static bool DescribeFailure(const platform::http::Response& response, std::int32_t& code,
                                std::optional<HttpError>& exception, HttpFailureDetail& failure);

private:
    struct Prepared {
        std::string url;
        platform::http::Request http;
        std::optional<std::string> signedFor; // the user id the request was signed for
    };
    static Prepared Prepare(std::string url, const platform::text::OrderedJson& req, const std::optional<Headers>& headers,
                            double timeout, const std::shared_ptr<const LoginRsp>& signer);
    static void HeaderSignAs(platform::http::Request* client, const platform::text::OrderedJson* param,
                             const LoginRsp& login);
    // Post's handling of an answer: true with the body for a 200 (any 2xx when anySuccess);
    // logs failures and starts the sign-in failure handling on a 401.
    static bool PostOutcome(const Prepared& request, const platform::http::Response& response, std::string& body,
                            bool anySuccess = false);
    static void LogPostException(const std::string& message);
    // The envelope of a Post-shaped request that brought no usable answer.
    static void DescribePostFailure(const platform::http::Response& response, std::int32_t& code,
                                    std::optional<HttpError>& exception, HttpFailureDetail& failure);
};

} // namespace parlivo::services
