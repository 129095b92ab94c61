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

// The envelope of PostAsync: the parsed answer or why there is none.
template <typename T>
struct HttpResponse {
    std::optional<HttpError> exception;
    std::optional<T> data;
    std::int32_t errorCode = HttpErrorCode::Ok;
    std::optional<std::string> errorMsg;
};

} // namespace parlivo::services
