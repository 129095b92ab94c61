#include "Multipart.h"

#include <algorithm>
#include <cctype>

namespace parlivo::devserver {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The value of a parameter (name=value or name="value") in a header value.
std::optional<std::string> Param(const std::string& header, const std::string& name) {
    std::string lower = Lower(header);
    std::size_t pos = 0;
    while ((pos = lower.find(name + "=", pos)) != std::string::npos) {
        bool boundaryStart = pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t';
        if (!boundaryStart) {
            pos += name.size();
            continue;
        }
        std::size_t v = pos + name.size() + 1;
        if (v < header.size() && header[v] == '"') {
            std::string out;
            for (std::size_t i = v + 1; i < header.size(); ++i) {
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

std::optional<std::vector<FormPart>> ParseMultipart(const std::string& contentType, const std::string& body,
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
    const std::string delimiter = "--" + *boundary;
    std::vector<FormPart> parts;
    if (body.compare(0, delimiter.size(), delimiter) != 0) {
        error = "body does not start with the boundary";
        return std::nullopt;
    }
    std::size_t pos = delimiter.size();
    for (;;) {
        if (body.compare(pos, 2, "--") == 0) return parts;
        if (body.compare(pos, 2, "\r\n") != 0) {
            error = "malformed boundary line";
            return std::nullopt;
        }
        pos += 2;
        auto headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string::npos) {
            error = "part without headers";
            return std::nullopt;
        }
        FormPart part;
        std::size_t line = pos;
        while (line < headersEnd) {
            auto eol = body.find("\r\n", line);
            if (eol == std::string::npos || eol > headersEnd) eol = headersEnd;
            std::string header = body.substr(line, eol - line);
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
        std::size_t dataStart = headersEnd + 4;
        auto next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string::npos) {
            error = "part without a closing boundary";
            return std::nullopt;
        }
        part.data = body.substr(dataStart, next - dataStart);
        parts.push_back(std::move(part));
        pos = next + 2 + delimiter.size();
    }
}

} // namespace parlivo::devserver
