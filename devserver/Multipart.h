#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlivo::devserver {

struct FormPart {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string data;
};

// A multipart/form-data body read as it arrives, in pieces of any size: each part's
// headers, then its data in pieces, then its end go to the handler. It holds no more than
// a piece and a boundary's length of the body at a time.
class MultipartReader {
public:
    struct Handler {
        std::function<bool(const FormPart& headers)> begin; // data empty; false refuses the part
        std::function<bool(std::string_view data)> data;     // false stops the reading
        std::function<bool()> end;
    };
    static constexpr std::size_t MaxHeaderBytes = 16 * 1024;

    // Nothing (with a reason) when the content type is not multipart/form-data with a boundary.
    static std::optional<MultipartReader> Open(const std::string& contentType, Handler handler, std::string& error);

    // False once the body is malformed or the handler refused (Error tells why).
    bool Feed(std::string_view piece);
    // After the last piece: whether the body ended with its closing boundary.
    bool Finish();
    const std::string& Error() const { return _error; }

private:
    enum class State { Start, AfterBoundary, Headers, Data, Done, Failed };
    MultipartReader(std::string delimiter, Handler handler);
    bool Fail(std::string reason);
    // Handles what _pending holds; false when it needs more input.
    bool Step();

    std::string _delimiter; // "--" + boundary
    std::string _needle;    // CRLF + delimiter: the end of a part's data
    Handler _handler;
    State _state = State::Start;
    std::string _pending;
    std::string _error;
};

// Parts of a whole multipart/form-data body; nothing (with a reason) when it is malformed.
std::optional<std::vector<FormPart>> ParseMultipart(const std::string& contentType, const std::string& body,
                                                    std::string& error);

} // namespace parlivo::devserver
