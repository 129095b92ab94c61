/*
 * Parses a multipart/form-data body piece by piece, without needing it whole in memory. Feed
 * appends bytes to _pending, and Step consumes them as a state machine: Start, then AfterBoundary,
 * Headers and Data in turn for each part, until the closing boundary leads to Done. The handler
 * gets begin, data and end calls for a part, and a false answer from any of them fails the reader
 * for good. Finish must follow the last Feed, since only it tells a complete body from one cut
 * short. ParseMultipart runs the same reader over a body already in memory.
 */
#include "Multipart.h"

#include <algorithm>
#include <cctype>

namespace parlivo::devserver {
namespace {

// The cast in the lambda's parameter matters: tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The value of a parameter (name=value or name="value") in a header value.
std::optional<std::string> Param(const std::string& header, const std::string& name) {
    // The search runs on the lowercase copy, so name must be given in lowercase; the value is
    // taken from header at the same offsets and keeps its case.
    std::string lower = Lower(header);
    std::size_t pos = 0;
    while ((pos = lower.find(name + "=", pos)) != std::string::npos) {
        // Keeps a search for "name" from matching inside "filename=", where the character before
        // the match is 'e'.
        bool boundaryStart = pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t';
        if (!boundaryStart) {
            pos += name.size();
            continue;
        }
        std::size_t v = pos + name.size() + 1;
        if (v < header.size() && header[v] == '"') {
            std::string out;
            for (std::size_t i = v + 1; i < header.size(); ++i) {
                // A backslash makes the next character literal, so "a\"b" in quotes yields a"b. A
                // quoted value that never closes yields nothing.
                if (header[i] == '\\' && i + 1 < header.size()) {
                    out += header[++i];
                } else if (header[i] == '"') {
                    return out;
                } else {
                    out += header[i];
                }
            }
            return std::nullopt;
        }
        auto end = header.find(';', v);
        std::string out = header.substr(v, end == std::string::npos ? std::string::npos : end - v);
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        return out;
    }
    return std::nullopt;
}

} // namespace

// Checks the content type and takes the boundary from it; on failure it sets error and returns
// nothing. The boundary must have 1 to 200 characters.
std::optional<MultipartReader> MultipartReader::Open(const std::string& contentType, Handler handler,
                                                    std::string& error) {
    if (Lower(contentType).rfind("multipart/form-data", 0) != 0) {
        error = "expected multipart/form-data";
        return std::nullopt;
    }
    auto boundary = Param(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) {
        error = "missing boundary";
        return std::nullopt;
    }
    return MultipartReader("--" + *boundary, std::move(handler));
}

// The line break before a boundary belongs to the boundary and not to the part's data, so _needle
// includes it. For boundary abc, _delimiter is --abc and _needle is those five characters after CR
// LF, seven in all.
MultipartReader::MultipartReader(std::string delimiter, Handler handler)
    : _delimiter(std::move(delimiter)), _needle("\r\n" + _delimiter), _handler(std::move(handler)) {}

// Keeps the first reason when called again, and returns false so that Step and Finish can return
// it directly.
bool MultipartReader::Fail(std::string reason) {
    if (_state != State::Failed) _error = std::move(reason);
    _state = State::Failed;
    _pending.clear();
    return false;
}

// Pieces may be split anywhere, even inside a boundary. Bytes after the closing boundary are
// accepted and ignored; after a failure each call answers false.
bool MultipartReader::Feed(std::string_view piece) {
    if (_state == State::Failed) return false;
    if (_state == State::Done) return true;
    _pending.append(piece);
    while (Step()) {
    }
    return _state != State::Failed;
}

// Takes one step and answers true when another may follow. False means more input is needed, the
// body is done or it failed, so Feed looks at _state to tell.
bool MultipartReader::Step() {
    switch (_state) {
    case State::Start: {
        // Compares as many bytes as have arrived, so a wrong start fails at once while a matching
        // beginning such as --a waits for more. Text before the first boundary is refused.
        std::size_t n = std::min(_pending.size(), _delimiter.size());
        if (_pending.compare(0, n, _delimiter, 0, n) != 0) return Fail("body does not start with the boundary");
        if (_pending.size() < _delimiter.size()) return false;
        _pending.erase(0, _delimiter.size());
        _state = State::AfterBoundary;
        return true;
    }
    case State::AfterBoundary:
        // Two bytes decide: "--" closes the body, a line break starts another part.
        if (_pending.size() < 2) return false;
        if (_pending.compare(0, 2, "--") == 0) {
            _state = State::Done;
            _pending.clear();
            return false;
        }
        if (_pending.compare(0, 2, "\r\n") != 0) return Fail("malformed boundary line");
        _pending.erase(0, 2);
        _state = State::Headers;
        return true;
    case State::Headers: {
        auto headersEnd = _pending.find("\r\n\r\n");
        if (headersEnd == std::string::npos) {
            // Bounds what _pending can gather while the blank line that ends the headers has not
            // come.
            if (_pending.size() > MaxHeaderBytes) return Fail("part headers too long");
            return false;
        }
        FormPart part;
        std::size_t line = 0;
        while (line < headersEnd) {
            auto eol = _pending.find("\r\n", line);
            if (eol == std::string::npos || eol > headersEnd) eol = headersEnd;
            std::string header = _pending.substr(line, eol - line);
            auto colon = header.find(':');
            if (colon != std::string::npos) {
                std::string name = Lower(header.substr(0, colon));
                std::string value = header.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (name == "content-disposition") {
                    part.name = Param(value, "name").value_or("");
                    part.fileName = Param(value, "filename").value_or("");
                } else if (name == "content-type") {
                    part.contentType = value;
                }
            }
            line = eol + 2;
        }
        _pending.erase(0, headersEnd + 4);
        // begin sees the names and content type before any data of the part; an unset handler
        // accepts the part.
        if (_handler.begin && !_handler.begin(part)) return Fail(_error.empty() ? "part refused" : _error);
        _state = State::Data;
        return true;
    }
    case State::Data: {
        auto next = _pending.find(_needle);
        if (next == std::string::npos) {
            // All but what could be the start of the closing boundary is data.
            if (_pending.size() >= _needle.size()) {
                // The last _needle.size() - 1 bytes may be the start of a boundary split between
                // pieces. With a 7-byte needle and 100 pending bytes, 94 go to the handler and 6
                // wait.
                std::size_t keep = _needle.size() - 1;
                std::string_view data(_pending.data(), _pending.size() - keep);
                if (_handler.data && !_handler.data(data)) return Fail("part refused");
                _pending.erase(0, data.size());
            }
            return false;
        }
        // An empty part has the needle at 0, so it gets begin and end but no data call.
        if (_handler.data && next > 0 && !_handler.data(std::string_view(_pending.data(), next))) {
            return Fail("part refused");
        }
        if (_handler.end && !_handler.end()) return Fail("part refused");
        _pending.erase(0, next + _needle.size());
        _state = State::AfterBoundary;
        return true;
    }
    case State::Done:
    case State::Failed:
        return false;
    }
    return false;
}

// Succeeds only when the closing boundary was seen; otherwise the error tells how far the body
// got. An earlier failure keeps its own reason.
bool MultipartReader::Finish() {
    switch (_state) {
    case State::Done:
        return true;
    case State::Failed:
        return false;
    case State::Start:
        return Fail("body does not start with the boundary");
    case State::AfterBoundary:
        return Fail("malformed boundary line");
    case State::Headers:
        return Fail("part without headers");
    case State::Data:
        return Fail("part without a closing boundary");
    }
    return false;
}

std::optional<std::vector<FormPart>> ParseMultipart(const std::string& contentType, const std::string& body,
                                                    std::string& error) {
    std::vector<FormPart> parts;
    MultipartReader::Handler handler;
    // begin adds the part with its headers, so parts.back() is the one that later data calls
    // append to.
    handler.begin = [&](const FormPart& headers) {
        parts.push_back(headers);
        return true;
    };
    handler.data = [&](std::string_view data) {
        parts.back().data.append(data);
        return true;
    };
    auto reader = MultipartReader::Open(contentType, std::move(handler), error);
    if (!reader) return std::nullopt;
    // A failure returns no parts at all, even if some were already complete.
    if (!reader->Feed(body) || !reader->Finish()) {
        error = reader->Error();
        return std::nullopt;
    }
    return parts;
}

} // namespace parlivo::devserver
