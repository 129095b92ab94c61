#pragma once
#include <optional>
#include <string>
#include <vector>

namespace parlivo::devserver {

struct FormPart {
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string data;
};

// Parts of a multipart/form-data body; nothing (with a reason) when it is malformed.
std::optional<std::vector<FormPart>> ParseMultipart(const std::string& contentType, const std::string& body,
                                                    std::string& error);

} // namespace parlivo::devserver
