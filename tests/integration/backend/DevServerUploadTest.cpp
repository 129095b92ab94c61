// Uploads to parlivo-devserver are streamed to disk: many large ones at once cost the
// server a few buffers of memory, and only a few run at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TestServers.h"
#include "Backend.h"
#include "platform/store/Files.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

// A line of /proc/PID/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The byte at offset of the i-th upload's file: letters only, so never a boundary.
char Pattern(int i, std::size_t offset) { return char('a' + (offset * 7 + std::size_t(i)) % 26); }

bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// One upload of a single file of `bytes` bytes over a plain socket; the body goes out in
// two halves with `between` run in the middle. Gives the answer's status line and body.
std::string Upload(int port, int i, std::size_t bytes, const std::function<void()>& between,
                   const std::string& authorization) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        between();
        return "no connection";
    }
    std::string name = "u" + std::to_string(i) + "_audio.mp3";
    std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--XyZ--\r\n";
    std::string request = "POST /upload/cos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + authorization +
                          "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                          std::to_string(head.size() + bytes + tail.size()) + "\r\nConnection: close\r\n\r\n" + head;
    bool ok = SendAll(fd, request.data(), request.size());
    std::vector<char> piece(1 << 20);
    for (std::size_t sent = 0; sent < bytes;) {
        if (sent == bytes / 2 - bytes / 2 % piece.size()) between();
        std::size_t n = std::min(piece.size(), bytes - sent);
        for (std::size_t k = 0; k < n; ++k) piece[k] = Pattern(i, sent + k);
        ok = ok && SendAll(fd, piece.data(), n);
        sent += n;
    }
    ok = ok && SendAll(fd, tail.data(), tail.size());
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
    ::close(fd);
    return answer;
}

TEST(DevServerUpload, EightLargeUploadsAtOnceStayWithinAFewMegabytes) {
    TempDir dir;
    DevServerProcess server(dir / "devserver");
    const std::string auth = server.UploadAuthorization();
    const int uploads = 8;
    const std::size_t bytes = 60u << 20;
    long before = StatusKiB(server.Pid(), "VmHWM");
    ASSERT_GT(before, 0);

    // Every upload is half sent before any goes on, so they are all open at once.
    std::mutex mutex;
    std::condition_variable cv;
    int halfway = 0;
    bool go = false;
    auto between = [&] {
        std::unique_lock lock(mutex);
        ++halfway;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    };
    std::vector<std::string> answers(uploads);
    std::vector<std::thread> clients;
    for (int i = 0; i < uploads; ++i) {
        clients.emplace_back([&, i] { answers[std::size_t(i)] = Upload(server.Port(), i, bytes, between, auth); });
    }
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return halfway == uploads; });
    }
    // The uploads past the limit are refused as soon as their headers arrive.
    auto refusedSoFar = [&] {
        auto text = server.LogText();
        std::size_t n = 0;
        for (auto pos = text.find("/upload/cos 503"); pos != std::string::npos; pos = text.find("/upload/cos 503", pos + 1)) {
            ++n;
        }
        return n;
    };
    for (int wait = 0; wait < 200 && refusedSoFar() < std::size_t(uploads - devserver::Backend::MaxUploadsAtOnce); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    cv.notify_all();
    for (auto& c : clients) c.join();
    long peak = StatusKiB(server.Pid(), "VmHWM");

    int stored = 0, refused = 0;
    for (auto& answer : answers) {
        if (answer.rfind("HTTP/1.1 200", 0) == 0) {
            ++stored;
            EXPECT_NE(answer.find("/files/"), std::string::npos) << answer;
        } else if (answer.rfind("HTTP/1.1 503", 0) == 0) {
            ++refused;
            EXPECT_NE(answer.find("too many uploads at once"), std::string::npos) << answer;
        } else {
            ADD_FAILURE() << "unexpected answer: " << answer.substr(0, 200);
        }
    }
    EXPECT_EQ(stored, devserver::Backend::MaxUploadsAtOnce);
    EXPECT_EQ(refused, uploads - devserver::Backend::MaxUploadsAtOnce);
    // The stored files are whole, and nothing half-written is left beside them.
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(server.DataDir() / "files")) {
        ++files;
        EXPECT_EQ(entry.path().filename().string().front() != '.', true) << entry.path();
        EXPECT_EQ(std::filesystem::file_size(entry.path()), bytes) << entry.path();
        std::ifstream in(entry.path(), std::ios::binary);
        std::string first(16, '\0');
        in.read(first.data(), 16);
        bool fromSomeUpload = false;
        for (int i = 0; i < uploads; ++i) {
            std::string expected;
            for (std::size_t k = 0; k < 16; ++k) expected += Pattern(i, k);
            fromSomeUpload = fromSomeUpload || first == expected;
        }
        EXPECT_TRUE(fromSomeUpload) << entry.path();
    }
    EXPECT_EQ(files, stored);
    std::printf("devserver peak memory: %ld KiB before, %ld KiB after %d uploads of %zu MiB at once (%d stored)\n",
                before, peak, uploads, bytes >> 20, stored);
#if defined(__SANITIZE_ADDRESS__)
    // ASan keeps freed blocks in quarantine (256 MiB by default) instead of reusing them, so
    // the devserver's peak measures the sanitizer there, not how the uploads are held.
    std::printf("peak memory not checked: AddressSanitizer build\n");
#else
    // Held whole, each upload cost more than its size; streamed, a few buffers.
    EXPECT_LT(peak - before, 32 * 1024) << "peak grew from " << before << " KiB to " << peak << " KiB";
#endif
}

TEST(DevServerUpload, ADroppedOrMalformedUploadLeavesNothingAndFreesItsPlace) {
    TempDir dir;
    DevServerProcess server(dir / "devserver");
    const std::string auth = server.UploadAuthorization();
    // More uploads than may run at once, each stopped halfway by a dropped connection.
    for (int i = 0; i < devserver::Backend::MaxUploadsAtOnce + 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string request = "POST /upload/cos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n" + auth + "Content-Type: multipart/form-data; boundary=B\r\n"
                              "Content-Length: 100000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"a_file\"\r\n\r\n" +
                              std::string(5000, 'x');
        ASSERT_TRUE(SendAll(fd, request.data(), request.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(fd);
    }
    // Their places are free again.
    std::string next = Upload(server.Port(), 0, 10, [] {}, auth);
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
    // Bodies that are not well-formed multipart are refused with their reason, and leave nothing.
    struct Case {
        const char* contentType;
        std::string body;
        const char* reason;
    } cases[] = {
        {"application/json", "{}", "expected multipart/form-data"},
        {"multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
         "part without a closing boundary"},
        {"multipart/form-data; boundary=B", "--B--\r\n", "expected 1 to 16 files"},
    };
    for (auto& c : cases) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string request = std::string("POST /upload/cos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n" + auth + "Connection: close\r\nContent-Type: ") +
                              c.contentType + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        ASSERT_TRUE(SendAll(fd, request.data(), request.size()));
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << c.reason << ": " << answer;
        EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    }
    // A body past the size limit is refused even without a length given up front (chunked),
    // and what was written of it is removed.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string head = "POST /upload/cos HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n" + auth + "Content-Type: multipart/form-data; boundary=B\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
        std::string part = "--B\r\nContent-Disposition: form-data; name=\"big_file\"\r\n\r\n";
        head += [&] {
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            return std::string(size) + part + "\r\n";
        }();
        ASSERT_TRUE(SendAll(fd, head.data(), head.size()));
        std::string chunk = "100000\r\n" + std::string(1 << 20, 'z') + "\r\n";
        for (std::size_t sent = 0; sent <= devserver::Backend::MaxUploadBytes && SendAll(fd, chunk.data(), chunk.size());) {
            sent += 1 << 20;
        }
        SendAll(fd, "0\r\n\r\n", 5);
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
        ::close(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 200);
    }
    std::size_t files = 0;
    for (auto& entry : std::filesystem::directory_iterator(server.DataDir() / "files")) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << "a half-written upload was left: " << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// A configuration like the repository's with some devserver settings changed.
std::filesystem::path ConfigWith(const std::filesystem::path& file, const platform::text::OrderedJson& devserver) {
    auto conf = platform::text::OrderedJson::parse(
        platform::store::ReadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf").value());
    for (auto& [key, value] : devserver.items()) conf["devserver"][key] = value;
    platform::store::WriteFileAtomic(file, conf.dump(2));
    return file;
}

std::size_t StoredUploads(const std::filesystem::path& files) {
    std::size_t n = 0;
    for (auto& entry : std::filesystem::directory_iterator(files)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << "a half-written upload was left: " << entry.path();
        ++n;
    }
    return n;
}

// Seen once: 600 MB of unsigned uploads were stored in 3.7 s.
TEST(DevServerUpload, UploadsNeedATokenAndStayWithinTheAccountsQuotaAndTheFreeSpace) {
    TempDir dir;
    DevServerProcess server(dir / "devserver", ConfigWith(dir / "quota.conf", {{"uploadQuotaMB", 1}}));
    auto files = server.DataDir() / "files";
    for (std::string auth : {std::string(), std::string("Authorization: Bearer guess\r\n")}) {
        auto answer = Upload(server.Port(), 0, 1000, [] {}, auth);
        EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 200);
    }
    EXPECT_EQ(StoredUploads(files), 0u) << "nothing unsigned is stored";

    // One account: within its quota, then past it with the reason.
    const std::string auth = server.UploadAuthorization();
    auto first = Upload(server.Port(), 1, 600 << 10, [] {}, auth);
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first.substr(0, 200);
    auto second = Upload(server.Port(), 2, 600 << 10, [] {}, auth);
    EXPECT_EQ(second.rfind("HTTP/1.1 507", 0), 0u) << second.substr(0, 200);
    EXPECT_NE(second.find("quota"), std::string::npos) << second;
    EXPECT_EQ(StoredUploads(files), 1u);
    // Another account has a quota of its own.
    auto otherAuth = "Authorization: Bearer " + server.VisitorToken("another-device") + "\r\n";
    auto other = Upload(server.Port(), 3, 600 << 10, [] {}, otherAuth);
    EXPECT_EQ(other.rfind("HTTP/1.1 200", 0), 0u) << other.substr(0, 200);
    EXPECT_EQ(StoredUploads(files), 2u);
    server.Stop();

    // Below the free-space floor of the data folder nothing more is taken.
    DevServerProcess full(dir / "full", ConfigWith(dir / "full.conf", {{"uploadFreeFloorMB", 1LL << 40}}));
    auto refused = Upload(full.Port(), 4, 1000, [] {}, full.UploadAuthorization());
    EXPECT_EQ(refused.rfind("HTTP/1.1 507", 0), 0u) << refused.substr(0, 200);
    EXPECT_NE(refused.find("nearly full"), std::string::npos) << refused;
    EXPECT_EQ(StoredUploads(full.DataDir() / "files"), 0u);
}

// Seen once: 8 partial .incoming files (2.5 MB) were left after the devserver was
// killed during uploads.
TEST(DevServerUpload, UnfinishedUploadsOfAStoppedServerAreRemovedAtStart) {
    TempDir dir;
    auto data = dir / "devserver";
    {
        DevServerProcess first(data);
        platform::store::WriteFileAtomic(first.DataDir() / "files" / ".incoming-0123456789abcdef0123456789abcdef.mp3",
                                         std::string(300 << 10, 'x'));
        first.Stop();
    }
    DevServerProcess again(data);
    EXPECT_EQ(StoredUploads(again.DataDir() / "files"), 0u);
}

} // namespace
} // namespace parlivo::test
