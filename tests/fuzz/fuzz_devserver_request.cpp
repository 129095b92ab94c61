// Requests as the devserver reads them: the HTTP request parser with the server's limits,
// the target split into path and query, the endpoint look-up, header look-up, query and
// form-body decoding.
#include "platform/Asio.h"

#include <boost/beast/http.hpp>

#include "Backend.h"
#include "DevRequest.h"
#include "FuzzSupport.h"
#include "platform/http/HttpText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    using namespace parlivo::devserver;
    http::request_parser<http::string_body> parser;
    // Going over either limit makes put() set ec, which ends the loop below.
    parser.header_limit(16 * 1024);
    parser.body_limit(Backend::MaxJsonBytes);
    boost::beast::error_code ec;
    std::size_t used = 0;
    // Without eager mode, put() stops once the header is complete, so the unread rest, starting at
    // used, is offered again for the body.
    while (used < size && !parser.is_done()) {
        auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        // A header cut short is no error here; if nothing was consumed either, n == 0 ends the
        // loop instead of spinning.
        if (ec == http::error::need_more) ec = {};
        if (ec || n == 0) break;
        used += n;
    }
    if (!parser.is_header_done()) return 0;
    std::string target(parser.get().target());
    auto q = target.find('?');
    DevRequest r;
    r.method = std::string(parser.get().method_string());
    // For "/a?b=1" the path is "/a" and the query "b=1"; without a '?', q is npos and substr keeps
    // the whole target.
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);
    for (auto& field : parser.get()) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // A truncated body stays empty, while path and headers are still exercised.
    if (parser.is_done()) r.body = parser.get().body();
    (void)Backend::BodyLimit(r.path);
    (void)Backend::StreamsBody(r.method, r.path);
    for (const char* name : {"content-type", "Authorization", "sign", "x-missing"}) (void)r.Header(name);
    for (const char* name : {"userid", "pn", "version", "lang", "name", ""}) (void)r.QueryValue(name);
    // The body goes in as a query, so QueryValue decodes form fields too.
    DevRequest form;
    form.query = r.body;
    (void)form.QueryValue("userid");
    (void)form.QueryValue("text").substr(0, 4000);
    (void)parlivo::platform::http::UrlDecode(r.path);
    return 0;
}
