#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace parlivo::services {

// What went wrong in a request, as the envelope carries it.
struct HttpError {
    std::string message;
};

// Error codes of the envelope.
namespace HttpErrorCode {
inline constexpr std::int32_t Ok = 0;
inline constexpr std::int32_t RequestError = 11000;
inline constexpr std::int32_t Timeout = 14000;
inline constexpr std::int32_t AnswerBase = 18000; // + the HTTP status of the answer
inline constexpr std::int32_t Unreadable = 19000;
inline constexpr std::int32_t NoAnswer = -1;
} // namespace HttpErrorCode

// Why a request got no answer it could use, in the terms a screen explains to its user.
struct HttpFailureDetail {
    bool unreachable = false;    // no connection, the exchange broke, or no answer in time
    int status = 0;              // the answer's HTTP status; 0 when none came
    std::string reason;          // the backend's kind of refusal ("wrong_code", "locked", ...), when it names one
    std::int64_t retryAfter = 0; // seconds the backend asks to wait, when it says
};

// The envelope of PostAsync: the parsed answer or why there is none.
template <typename T>
struct HttpResponse {
    std::optional<HttpError> exception;
    std::optional<T> data;
    std::int32_t errorCode = HttpErrorCode::Ok;
    std::optional<std::string> errorMsg;
    HttpFailureDetail failure;
};

} // namespace parlivo::services
