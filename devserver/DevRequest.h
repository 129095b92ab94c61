#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parlivo::devserver {

// A request as the handlers see it, free of the HTTP library's types.
struct DevRequest {
    std::string method;
    std::string path;  // target without the query
    std::string query; // after "?", "" when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remoteAddress; // the client's IP address as text, "" when unknown
    std::string localAddress;  // the address the connection arrived at, "" when unknown
    int localPort = 0;         // the port it arrived at, 0 when unknown
    // Set by the server when the client closes its connection while the answer is made.
    std::shared_ptr<std::atomic<bool>> clientGone = std::make_shared<std::atomic<bool>>(false);

    // The first header of that name (case-insensitive), "" when absent.
    std::string Header(const std::string& name) const;
    // The decoded value of a query parameter, "" when absent.
    std::string QueryValue(const std::string& name) const;
};

class BodyStream;

struct DevResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    // Set: the body is sent in chunks as this stream hands them over (body is unused).
    std::shared_ptr<BodyStream> stream = nullptr;
};

} // namespace parlivo::devserver
