#pragma once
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

    // The first header of that name (case-insensitive), "" when absent.
    std::string Header(const std::string& name) const;
    // The decoded value of a query parameter, "" when absent.
    std::string QueryValue(const std::string& name) const;
};

struct DevResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

} // namespace parlivo::devserver
