// Names a client chooses (upload file names, /files/ paths) never reach outside the
// devserver's files folder, however they are spelled.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "TestServers.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

// Sends the request bytes exactly as given, so no client library tidies a path before the server
// sees it. The answer is read until the server closes, so a request without "Connection: close"
// can hold the call until the receive timeout. A failed connection gives an empty string.
std::string Exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "";
    }
    // The limit applies to each recv, not to the whole exchange. When it runs out, whatever has
    // arrived so far is returned.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
    ::close(fd);
    return answer;
}

// In "HTTP/1.1 404 ..." the code starts at index 9. An empty or cut-off answer gives 0, which no
// test accepts as a status.
int Status(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

// The names go into the part's header unescaped. The authorization is either empty or a whole
// header line with its own CRLF, since it is pasted between two others.
std::string Upload(int port, const std::string& name, const std::string& fileName, const std::string& authorization) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\nUPLOADED-BYTES\r\n--XyZ--\r\n";
    return Exchange(port, "POST /upload/cos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + authorization + "Content-Type: multipart/form-data; "
                          "boundary=XyZ\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
}

// Every regular file under root, as paths relative to it.
std::set<std::string> FilesUnder(const std::filesystem::path& root) {
    std::set<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
    return out;
}

} // namespace

TEST(DevServerPaths, HostileNamesStayInsideTheFilesFolder) {
    TempDir dir;
    DevServerProcess server(dir / "devserver");
    const std::string auth = server.UploadAuthorization();
    // Two levels above devserver/files, so "../../outside-secret.txt" from there would name this
    // very file.
    std::ofstream(dir / "outside-secret.txt") << "SECRET-OUTSIDE";
    // Taken once the server is up and the secret is written, so neither counts as added by the
    // uploads.
    auto before = FilesUnder(dir.Path());

    const std::vector<std::string> names{
        "../../outside.mp3", "..%2f..%2foutside.mp3", "%2e%2e%2f%2e%2e%2foutside.mp3", "%252e%252e%252foutside.mp3",
        "..\\..\\outside.mp3", "/tmp/parlivo-absolute.mp3", "C:\\outside.mp3", "x.mp3/../../../outside.mp3",
        "a.mp3\x01", "....//....//outside.mp3",
    };
    for (auto& name : names) {
        auto answer = Upload(server.Port(), name, name, auth);
        int status = Status(answer);
        // A hostile name may be refused or stored under another name. No answer at all (0) fails.
        EXPECT_TRUE(status == 200 || status == 400) << name << ": " << answer;
    }
    std::set<std::string> added;
    for (auto& f : FilesUnder(dir.Path()))
        if (!before.count(f)) added.insert(f);
    // The whole path must match: 32 lowercase hex digits and at most a short alphanumeric
    // extension, so nothing else of the client's name survives.
    static const std::regex stored("devserver/files/[0-9a-f]{32}(\\.[A-Za-z0-9]{1,8})?");
    for (auto& f : added) {
        if (f.rfind("devserver/files/", 0) != 0) {
            // "devserver/" is 10 characters, so a slash from there on means a subfolder. Files
            // directly in the data folder or beside it with that prefix pass, unless they carry
            // the uploaded name.
            EXPECT_TRUE(f.rfind("devserver", 0) == 0 && f.find('/', 10) == std::string::npos && f.find("outside") == std::string::npos)
                << "written outside the files folder: " << f;
            continue;
        }
        EXPECT_TRUE(std::regex_match(f, stored)) << f;
    }
    // This path lies outside the temporary folder, where FilesUnder can't see it.
    EXPECT_FALSE(std::filesystem::exists("/tmp/parlivo-absolute.mp3"));

    // "%252e" becomes "%2e" after one decoding and "." only after a second, so these spellings
    // also catch a path decoded twice.
    const std::vector<std::string> targets{
        "/files/../outside-secret.txt", "/files/%2e%2e/%2e%2e/outside-secret.txt", "/files/..%2f..%2foutside-secret.txt",
        "/files/%252e%252e%252foutside-secret.txt", "/files/..\\..\\outside-secret.txt", "/files//etc/passwd",
        "/files/%2fetc%2fpasswd", "/files/x%00.mp3", "/../outside-secret.txt", "/files/",
    };
    for (auto& target : targets) {
        auto answer = Exchange(server.Port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\nConnection: close\r\n\r\n");
        int status = Status(answer);
        EXPECT_TRUE(status == 400 || status == 404) << target << ": " << answer.substr(0, 40);
        EXPECT_EQ(answer.find("SECRET-OUTSIDE"), std::string::npos) << target;
        // "root:" normally begins a line of /etc/passwd, which two of the targets ask for.
        EXPECT_EQ(answer.find("root:"), std::string::npos) << target;
    }
}

TEST(DevServerPaths, OversizedHeadersAreAnswered431) {
    TempDir dir;
    DevServerProcess server(dir / "devserver");
    auto answer = Exchange(server.Port(), "GET /web/terms HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " +
                                              std::string(40000, 'a') + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Status(answer), 431) << answer.substr(0, 60);
}

} // namespace parlivo::test
