// multipart/form-data bodies as the devserver's upload endpoint reads them. The first line
// of the input is the Content-Type header, the rest the body.
#include "FuzzSupport.h"
#include "Multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = parlivo::fuzz::Text(data, size);
    auto eol = text.find('\n');
    std::string contentType = eol == std::string::npos ? text : text.substr(0, eol);
    std::string body = eol == std::string::npos ? std::string() : text.substr(eol + 1);
    std::string error;
    auto parts = parlivo::devserver::ParseMultipart(contentType, body, error);
    if (parts) {
        for (const auto& p : *parts) (void)(p.name.size() + p.fileName.size() + p.data.size());
    }
    return 0;
}
