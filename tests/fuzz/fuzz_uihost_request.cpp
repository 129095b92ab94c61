// Requests as the UI host reads them: the HTTP request parser with the host's limits, the
// Host and Origin checks, the pairing code from the query or the cookie (counted as wrong
// tries are), the path decoded and looked up among the static files. The first byte picks
// the host's setup: plain or TLS, the listen address, the peer's address and the address
// the connection arrived at; the rest is the request on the wire.
#include "platform/Asio.h"

#include <cstdlib>
#include <fstream>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "FuzzSupport.h"
#include "platform/http/CodeAttempts.h"
#include "platform/http/HttpText.h"
#include "platform/store/Resources.h"
#include "platform/ui/StaticFiles.h"
#include "platform/ui/UIRequest.h"

namespace {

const std::filesystem::path& WebRoot() {
    static std::filesystem::path root = [] {
        auto dir = parlivo::fuzz::ScratchDir() / "web";
        std::filesystem::create_directories(dir / "sub");
        std::filesystem::create_directories(parlivo::fuzz::ScratchDir() / "resources" / "USS");
        std::ofstream(dir / "index.html") << "<!doctype html>";
        std::ofstream(dir / "app.js") << "// app";
        std::ofstream(dir / "sub" / "a b.css") << "p{}";
        std::ofstream(parlivo::fuzz::ScratchDir() / "resources" / "USS" / "Base.css") << "p{}";
        std::ofstream(parlivo::fuzz::ScratchDir() / "outside.txt") << "not served";
        parlivo::platform::store::Resources::SetRoot(parlivo::fuzz::ScratchDir() / "resources");
        return dir;
    }();
    return root;
}

bool Under(const std::filesystem::path& root, const std::filesystem::path& file) {
    auto r = std::filesystem::weakly_canonical(root).string() + "/";
    return std::filesystem::weakly_canonical(file).string().rfind(r, 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    using namespace parlivo::platform;
    using namespace parlivo::platform::ui;
    if (size < 1) return 0;
    parlivo::fuzz::QuietLog();
    const auto& webRoot = WebRoot();
    unsigned setup = data[0];
    ++data;
    --size;
    static const char* listens[] = {"127.0.0.1", "0.0.0.0", "192.168.1.5", "::"};
    static const char* peers[] = {"127.0.0.1", "192.168.1.9", "::1", "not an address"};
    static const char* locals[] = {"127.0.0.1", "192.168.1.5", "", "::1"};
    bool secure = setup & 1;
    PageOrigin own(secure, 8080, listens[(setup >> 1) & 3]);
    std::string peer = peers[(setup >> 3) & 3];
    std::string local = locals[(setup >> 5) & 3];

    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < size && !parser.is_done()) {
        auto n = parser.put(asio::buffer(data + used, size - used), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec || n == 0) break;
        used += n;
    }
    if (!parser.is_done()) return 0;
    auto& req = parser.get();
    std::string target(req.target());
    std::string cookie(req[http::field::cookie]);
    std::string hostHeader(req[http::field::host]), origin(req[http::field::origin]);
    bool upgrade = boost::beast::websocket::is_upgrade(req);
    RequestOrigin from{hostHeader, origin, req.find(http::field::origin) != req.end(), upgrade};
    if (ForeignPart(own, from, peer, local)) return 0;

    // The pairing code, counted against the peer as the host counts it.
    static parlivo::platform::http::CodeAttempts attempts;
    static double now = 0;
    now += 1;
    auto given = PairingCodeOf(target, cookie);
    if (secure && !given.empty()) (void)attempts.Check(peer, given, "12345678", now);
    (void)parlivo::platform::http::QueryValue(QueryOf(target), "code");

    auto path = RequestPath(target);
    if (!PlainPath(path)) return 0;
    if (auto file = StaticFiles(webRoot).Find(path)) {
        // Whatever the path says, only the web folder and the resources are served.
        if (!Under(webRoot, file->path) && !Under(store::Resources::Root(), file->path)) std::abort();
        (void)StaticFiles::ContentType(file->path);
    }
    return 0;
}
