// Both servers with few file handles (a child process with a lowered RLIMIT_NOFILE) and a
// flood of idle connections: they must wait for handles instead of spinning, and answer
// again once the flood is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/TestSupport.h"

using parlivo::test::TempDir;

namespace {

// The environment variable takes precedence over the build directory compiled into the test, so
// the same test program can run against binaries in another place.
std::filesystem::path Binary(const std::string& name) {
    const char* build = std::getenv("PARLIVO_BUILD_DIR");
    return std::filesystem::path(build ? build : PARLIVO_TEST_BUILD_DIR) / "bin" / name;
}

// Owns a running server process and the read end of its output pipe; -1 means not set. Pass it by
// reference, since a copy would signal the same process and close the same descriptor a second
// time.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            // Gives the process about 2 s to end by itself: 100 checks, 20 ms apart.
            for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
            // Returns 0 only while the child is still running. If the loop has already collected
            // it, this call gives -1 and no SIGKILL is sent to a pid that may since belong to
            // another process.
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
        if (out >= 0) close(out);
    }
    // Reads the child's terminal output until pattern matches (10 s at most).
    std::string WaitFor(const std::regex& pattern) {
        std::smatch m;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Searches all output so far after each read, so a line split over two reads is still
        // found. The match refers into output, which must not change before the group is returned.
        while (!std::regex_search(output, m, pattern)) {
            if (std::chrono::steady_clock::now() > deadline) return "";
            pollfd p{out, POLLIN, 0};
            // Waiting in steps of 100 ms lets the deadline be checked even when the child prints
            // nothing.
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                auto n = read(out, buf, sizeof buf);
                // Zero bytes means that the write end is closed, normally because the child has
                // exited, so there is no point in waiting for the deadline.
                if (n <= 0) return "";
                output.append(buf, static_cast<std::size_t>(n));
            }
        }
        return m[1];
    }
    // CPU seconds (user + system) the child used so far.
    double CpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The program name sits in parentheses and may itself contain spaces or brackets, so
        // counting starts after the last ')'. Skipping two characters lands on field 3, which is
        // why the loop begins at 3; fields 14 and 15 are user and system time in clock ticks.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        // With 100 ticks per second, 25 user and 5 system ticks give 0.3 s.
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
};

// Starts binary with args and at most `handles` open files; stdout and stderr to a pipe.
void Start(Child& child, const std::filesystem::path& binary, std::vector<std::string> args, rlim_t handles) {
    int pipefd[2];
    // A fatal assertion leaves this function but not the test. The caller notices through WaitFor,
    // which returns an empty port.
    ASSERT_EQ(pipe(pipefd), 0);
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        // Sets the soft and the hard limit together, so an unprivileged server cannot raise its
        // own limit again. The limit stays in force across execv.
        rlimit limit{handles, handles};
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<char*> argv;
        std::string path = binary.string();
        argv.push_back(path.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only if execv failed. _exit ends the copy without running the test program's
        // exit handlers or flushing its buffered output twice.
        _exit(127);
    }
    // The parent has to give up its copy of the write end, otherwise read would never report the
    // end of output after the child exits.
    close(pipefd[1]);
    child.out = pipefd[0];
}

// Returns a descriptor that the caller must close, or -1. The kernel completes a connection from
// the listen queue, so this can succeed before the server has accepted it.
int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status of one GET, 0 when there is no answer within the time.
int Request(int port, const std::string& target, int ms) {
    int fd = Connect(port);
    if (fd < 0) return 0;
    // Splits milliseconds into seconds and microseconds: 2000 becomes 2 s and 0 µs. The limit
    // applies to the read, so a silent server ends in status 0.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) < 0) {
        close(fd);
        return 0;
    }
    char buf[64] = {};
    auto n = read(fd, buf, sizeof buf - 1);
    close(fd);
    // "HTTP/1.1 " takes 9 characters and the status 3 more, hence the minimum of 12. The zeroed
    // last byte of the buffer stops atoi.
    if (n < 12 || std::string(buf, 9) != "HTTP/1.1 ") return 0;
    return std::atoi(buf + 9);
}

// Binds to port 0 so that the kernel picks a port, then reads the choice back. Nothing holds the
// port after the close, so it should be used at once.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

struct Server {
    std::string name;
    std::function<void(Child&, const TempDir&)> start;
    // Must have the port as its first group, because WaitFor returns that group.
    std::regex ready;
    std::string target; // a request that answers 200
};

} // namespace

TEST(OutOfHandles, ServersWaitForHandlesInsteadOfSpinningAndAnswerAfterwards) {
    std::vector<Server> servers{
        {"parlivo-devserver",
         [](Child& c, const TempDir& dir) {
             // Port 0 leaves the choice to the server; the test learns it from the ready line.
             Start(c, Binary("parlivo-devserver"), {"--port", "0", "--data", (dir / "data").string()}, 64);
         },
         std::regex(R"(listening on http://127\.0\.0\.1:(\d+))"), "/"},
        {"parlivo",
         [](Child& c, const TempDir& dir) {
             Start(c, Binary("parlivo"),
                   {"--profile", (dir / "profile").string(), "--no-browser", "--ui-port",
                    std::to_string(FreePort()), "--speaker", "none", "--verbose"},
                   64);
         },
         std::regex(R"(UI host listening on http://127\.0\.0\.1:(\d+))"), "/index.html"},
    };
    for (auto& server : servers) {
        SCOPED_TRACE(server.name);
        // Declared before the child and so destroyed after it, when the process using the folder
        // has stopped.
        TempDir dir;
        Child child;
        server.start(child, dir);
        auto port = child.WaitFor(server.ready);
        ASSERT_FALSE(port.empty()) << child.output;
        int p = std::stoi(port);
        int before = Request(p, server.target, 2000);
        EXPECT_NE(before, 0) << "answers before the flood";

        std::vector<int> flood;
        // 100 connections against a limit of 64 handles: the server cannot hold them all at once.
        for (int i = 0; i < 100; ++i) {
            int fd = Connect(p);
            if (fd >= 0) flood.push_back(fd);
        }
        // Lets the burst of accepting settle, so the next second measures the idle state.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double cpu0 = child.CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double used = child.CpuSeconds() - cpu0;
        // A loop retrying accept without pause would use close to a full second of CPU.
        EXPECT_LT(used, 0.3) << "CPU seconds in one second with 100 idle connections and 64 file handles";
        RecordProperty(server.name + "_cpu_ms_per_s", static_cast<int>(used * 1000));

        // Seen once: a normal GET then took 15 s (devserver) or 40 s (UI host). The
        // flood still holds every handle; the oldest idle connections make room.
        auto asked = std::chrono::steady_clock::now();
        int during = Request(p, server.target, 1000);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(during, before) << "a request during the flood is answered within 1 s (took " << took << " s)";

        for (int fd : flood) close(fd);
        int status = 0;
        // Status 0 means no answer yet and is tried again, up to 20 times; the first real status
        // ends the loop.
        for (int i = 0; i < 20 && status == 0; ++i) status = Request(p, server.target, 1000);
        EXPECT_EQ(status, before) << "answers once the flood is gone";
    }
}
