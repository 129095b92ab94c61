#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace parlivo::platform {

// What kind of failure an operation met: what a caller may act on.
enum class ErrorKind {
    Invalid,     // the input is not acceptable (an option, a file's content)
    Io,          // a file or a device could not be read or written
    Unavailable, // a service, a library or a device is not there
    NotFound,    // what was asked for is not where it is looked for (a model, a file, an entry)
};

// Why an operation gave no value: its kind and one line of text for the log or the user.
struct Error {
    ErrorKind kind = ErrorKind::Invalid;
    std::string text;
};

// The value of an operation, or the error that stopped it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : _v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : _v(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return _v.index() == 0; }
    T& operator*() & { return std::get<0>(_v); }
    const T& operator*() const& { return std::get<0>(_v); }
    T&& operator*() && { return std::get<0>(std::move(_v)); }
    T* operator->() { return &std::get<0>(_v); }
    const T* operator->() const { return &std::get<0>(_v); }
    // Only for a failed result.
    const Error& error() const { return std::get<1>(_v); }
    // The error's text; "" for a value.
    std::string ErrorText() const { return *this ? std::string() : error().text; }

private:
    std::variant<T, Error> _v;
};

// An operation that gives no value: success, or the error that stopped it.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : _error(std::move(error)) {}

    explicit operator bool() const { return !_error; }
    // Only for a failed result.
    const Error& error() const { return *_error; }
    std::string ErrorText() const { return _error ? _error->text : std::string(); }

private:
    std::optional<Error> _error;
};

} // namespace parlivo::platform
