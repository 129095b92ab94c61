/*
 * Prepares signed POST requests to the backend and translates raw HTTP results into the envelope's
 * codes and texts. Prepare signs the JSON members for a given sign-in, or takes a caller's own
 * headers, and writes the body. After the exchange PostOutcome or PostAsyncOutcome decides whether
 * the answer is usable, while DescribeFailure and FailureDetail say why it is not. Signing draws
 * on one generator shared between threads, which HeaderSignAs locks.
 */
#include "services/HttpUtils.h"

#include <algorithm>
#include <chrono>

#include <openssl/evp.h>

#include "platform/engine/Log.h"
#include "platform/text/Format.h"
#include "services/Account.h"
#include "services/BackendConfig.h"

namespace parlivo::services {
namespace {

using platform::Log;
using platform::text::OrderedJson;

// The "error" (or "message") text of a JSON object answer, when it has a short one.
std::optional<std::string> RefusalReason(const std::string& body) {
    auto j = platform::text::ParseOrderedJsonOrDiscarded(body);
    if (!j.is_object()) return std::nullopt;
    // The chat-completion API's refusals: {"error": {"message": ...}}.
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        auto m = e->find("message");
        // Empty or overlong texts are passed over, here and in the loop below, so a long error
        // dump cannot become the message a screen shows.
        if (m != e->end() && m->is_string() && !m->get<std::string>().empty() && m->get<std::string>().size() <= 300) {
            return m->get<std::string>();
        }
    }
    for (const char* key : {"error", "message"}) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string() && !it->get<std::string>().empty() && it->get<std::string>().size() <= 200) {
            return it->get<std::string>();
        }
    }
    return std::nullopt;
}

std::mt19937_64 g_random;
std::mutex g_randomMutex; // signing runs on the main thread and on upload workers

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

double HttpUtils::PostTimeout = 10;
double HttpUtils::DefaultTimeout = 100;

std::shared_ptr<const LoginRsp> HttpUtils::loginData() { return Account::Instance().Signer(); }

void HttpUtils::SetLoginData(std::optional<LoginRsp> data) { Account::Instance().SetSigner(std::move(data)); }

std::mt19937_64& HttpUtils::random() { return g_random; }

bool HttpUtils::IsPrimitiveType(const OrderedJson& value) {
    return value.is_boolean() || value.is_number();
}

std::string HttpUtils::GetPropertyValue(const OrderedJson& value) {
    using platform::text::ToText;
    // A null member is signed as an empty value, so {"a":null} contributes a= to the signing text.
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return ToText(value.get<bool>());
    // Unsigned is tested before the general integer case, so that a value beyond the int64 range,
    // such as 18446744073709551615, is not converted to a signed one.
    if (value.is_number_unsigned()) return ToText(value.get<std::uint64_t>());
    if (value.is_number_integer()) return ToText(value.get<std::int64_t>());
    if (value.is_number_float()) return ToText(value.get<double>());
    return platform::text::Dump(value);
}

std::vector<HttpUtils::Body> HttpUtils::GetBodyList(const OrderedJson& obj) {
    std::vector<Body> out;
    if (!obj.is_object()) return out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back({it.key(), GetPropertyValue(it.value())});
    return out;
}

// Joins the entries in byte order of their keys and appends the rest without a separator before
// userId or signText. Entries b=2 and a=1 with userId 7, signText S, timestamp 100 and nonce n
// give a=1&b=27S, then 100 and n on lines of their own. Duplicate keys keep their given order. Any
// change to this layout changes the Sign header.
std::string HttpUtils::SigningText(const std::vector<Body>& entries, const std::string& userId,
                                   const std::string& signText, const std::string& timestamp,
                                   const std::string& nonce) {
    auto sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Body& a, const Body& b) { return a.Key < b.Key; });
    std::string text;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) text += '&';
        text += sorted[i].Key;
        text += '=';
        text += sorted[i].Value;
    }
    text += userId;
    text += signText;
    text += '\n';
    text += timestamp;
    text += '\n';
    text += nonce;
    return text;
}

std::string HttpUtils::CalculateMD5Hash(const std::string& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3f becomes 3 then f, and 0x0a keeps its leading zero, so the
        // 16 bytes of MD5 give 32 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

void HttpUtils::HeaderSign(platform::http::Request* client, const OrderedJson* param) {
    auto login = loginData();
    if (!client || !param || !login) return;
    HeaderSignAs(client, param, *login);
}

void HttpUtils::HeaderSignAs(platform::http::Request* client, const OrderedJson* param, const LoginRsp& login) {
    auto ms = NowMs();
    // Whole seconds: 1700000000123 ms becomes 1700000000. The same string is hashed and sent in
    // the header, and so is the nonce; sending other values would make the signature fail to
    // match.
    std::string timestamp = std::to_string(ms / 1000);
    std::string nonce;
    {
        // The lock covers the seeding and both draws, since threads that sign at once share
        // g_random. The seed mixes the clock with 32 random bits in its upper half, so calls
        // within one millisecond are unlikely to get the same nonce.
        std::lock_guard lock(g_randomMutex);
        g_random.seed(static_cast<std::uint64_t>(ms) ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32));
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        nonce = platform::text::ToText(unit(g_random)) + std::to_string(NowMs()) + platform::text::ToText(unit(g_random));
    }
    auto text = SigningText(GetBodyList(*param), login.UserId(), BackendConfig::Current().signText, timestamp, nonce);
    client->headers.push_back({"Sign", CalculateMD5Hash(text)});
    client->headers.push_back({"Timestamp", timestamp});
    client->headers.push_back({"Nonce", nonce});
    client->headers.push_back({"Authorization", "Bearer " + login.access_token.value_or("")});
}

HttpUtils::Prepared HttpUtils::Prepare(std::string url, const OrderedJson& req, const std::optional<Headers>& headers,
                                       double timeout, const std::shared_ptr<const LoginRsp>& signer) {
    Prepared p;
    p.url = url;
    p.http.method = "POST";
    p.http.url = std::move(url);
    p.http.timeoutSeconds = timeout;
    // Given headers exclude signing, even when a signer is passed as well.
    if (headers) {
        p.http.headers = *headers;
    } else if (signer) {
        HeaderSignAs(&p.http, &req, *signer);
        // Remembered so that a 401 is reported for the user who signed the request, who may no
        // longer be the current one when the answer comes.
        p.signedFor = signer->UserId();
    }
    // Names are compared in lowercase because HTTP header names ignore case; a Content-Type
    // brought by the caller is not doubled.
    bool hasContentType = std::any_of(p.http.headers.begin(), p.http.headers.end(), [](auto& h) {
        std::string n = h.name;
        std::transform(n.begin(), n.end(), n.begin(), ::tolower);
        return n == "content-type";
    });
    if (!hasContentType) p.http.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    // The body is written from the same req that was signed; a change to req between signing and
    // here would break the signature.
    p.http.body = platform::text::Dump(req);
    return p;
}

void HttpUtils::LogPostException(const std::string& message) { Log::Warning("PostException: " + message); }

bool HttpUtils::PostOutcome(const Prepared& request, const platform::http::Response& response, std::string& body,
                            bool anySuccess) {
    if (!response.Received()) {
        LogPostException(response.error);
        return false;
    }
    // A 201 passes only with anySuccess; without it just 200 does. When the result is false, body
    // is left untouched.
    if (response.status == 200 || (anySuccess && response.status >= 200 && response.status <= 299)) {
        body = response.body;
        return true;
    }
    if (response.status == 401) Account::Instance().RaiseLoginFail(request.signedFor);
    return false;
}

void HttpUtils::DescribePostFailure(const platform::http::Response& response, std::int32_t& code,
                                    std::optional<HttpError>& exception, HttpFailureDetail& failure) {
    if (!DescribeFailure(response, code, exception, failure)) {
        // A 2xx other than 200: Post takes only a 200.
        code = HttpErrorCode::RequestError;
        // FailureDetail leaves status at 0 for a 2xx, so it is filled in here: a 204 gives status
        // 204 and the text "the answer's status is 204".
        failure.status = response.status;
        exception = HttpError{"the answer's status is " + std::to_string(response.status)};
    }
}

bool HttpUtils::DescribeFailure(const platform::http::Response& response, std::int32_t& code,
                                std::optional<HttpError>& exception, HttpFailureDetail& failure) {
    using platform::http::Failure;
    failure = FailureDetail(response);
    switch (response.failure) {
    case Failure::None:
        // False means there is nothing to describe: code and exception are left alone, though
        // failure has been reset above.
        if (response.status >= 200 && response.status <= 299) return false;
        code = HttpErrorCode::RequestError;
        exception = HttpError{RefusalReason(response.body).value_or("the answer's status is " +
                                                                     std::to_string(response.status))};
        return true;
    case Failure::Timeout:
        code = HttpErrorCode::Timeout;
        break;
    case Failure::Connect:
    case Failure::Transport:
        code = HttpErrorCode::RequestError;
        break;
    case Failure::Cancelled:
        code = HttpErrorCode::NoAnswer;
        break;
    }
    exception = HttpError{response.error};
    return true;
}

HttpFailureDetail HttpUtils::FailureDetail(const platform::http::Response& response) {
    using platform::http::Failure;
    HttpFailureDetail detail;
    if (response.failure == Failure::Connect || response.failure == Failure::Transport ||
        response.failure == Failure::Timeout) {
        detail.unreachable = true;
        return detail;
    }
    // A cancelled request leaves here with unreachable false and status 0, which tells it apart
    // from a lost connection.
    if (response.failure != Failure::None || (response.status >= 200 && response.status <= 299)) return detail;
    detail.status = response.status;
    auto j = platform::text::ParseOrderedJsonOrDiscarded(response.body);
    if (!j.is_object()) return detail;
    if (auto it = j.find("reason"); it != j.end() && it->is_string() && it->get<std::string>().size() <= 40) {
        detail.reason = it->get<std::string>();
    }
    if (auto it = j.find("retry_after"); it != j.end() && it->is_number_integer()) {
        // Limits the wait to between 0 and 604800 seconds, seven days: -5 becomes 0 and 1000000
        // becomes 604800.
        detail.retryAfter = std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 7 * 24 * 3600);
    }
    return detail;
}

bool HttpUtils::PostAsyncOutcome(const std::string& url, const platform::http::Response& response, std::int32_t& code,
                                 std::optional<HttpError>& exception, std::optional<std::string>& errorMsg) {
    using platform::http::Failure;
    switch (response.failure) {
    case Failure::None:
        if (response.status >= 200 && response.status <= 299) return true;
        code = HttpErrorCode::RequestError;
        // The backend's reason for a refusal ("too many wrong codes ..."), for the screen
        // that shows the error's message.
        if (auto reason = RefusalReason(response.body)) exception = HttpError{*reason};
        return false;
    case Failure::Timeout:
        Log::Warning("Request timed out.");
        code = HttpErrorCode::Timeout;
        exception = HttpError{response.error};
        return false;
    case Failure::Connect:
    case Failure::Transport:
        code = HttpErrorCode::RequestError;
        exception = HttpError{response.error};
        return false;
    case Failure::Cancelled:
        break;
    }
    Log::Warning("url:" + url + " get exception " + response.error);
    exception = HttpError{response.error};
    errorMsg = "url get exception";
    // Reached for a cancelled request. If a status had already come, say 200, the code is 18000 +
    // 200 = 18200; otherwise it is -1.
    code = response.status > 0 ? HttpErrorCode::AnswerBase + response.status : HttpErrorCode::NoAnswer;
    return false;
}

} // namespace parlivo::services
