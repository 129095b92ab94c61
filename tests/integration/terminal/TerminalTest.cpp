// What a person who starts the app sees on the terminal, and where the app's files go.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestServers.h"
#include "platform/store/Files.h"
#include "support/TestSupport.h"

using namespace parlivo;
namespace fs = std::filesystem;

namespace {

struct Run {
    // Stays -1 when the shell was ended by a signal instead of exiting, so the checks for 0 or 1
    // fail for such a run.
    int exitCode = -1;
    std::vector<std::string> lines; // standard output and error, in the order written
    // Joins the lines in their order, so positions found in the text can be compared to tell which
    // line was written first.
    std::string Text() const {
        std::string all;
        for (auto& l : lines) all += l + "\n";
        return all;
    }
};

// Runs a program of the build with a home folder of its own and no display; a program that
// does not end within the time limit is stopped.
Run Program(const std::string& name, const std::vector<std::string>& args, const fs::path& home) {
    // The program starts inside home, so a file written to a relative path lands there too. Home
    // must already exist: if cd fails, the && skips the program and its status is the shell's. The
    // env -u options drop settings of the person running the tests that would otherwise reach the
    // program.
    std::string command = "cd '" + home.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME "
                          "-u PARLIVO_PROFILE -u PARLIVO_PLUGINS_CONFIG -u PARLIVO_DEBUG HOME='" + home.string() +
                          "' timeout 60 " + PARLIVO_TEST_BUILD_DIR + "/bin/" + name;
    // The single quotes keep spaces in an argument together; an argument must not contain a single
    // quote itself.
    for (auto& a : args) command += " '" + a + "'";
    // Both streams share one pipe, which keeps their order, and reading standard input gives end
    // of file at once.
    command += " 2>&1 </dev/null";
    Run run;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    // The pipe is read to its end first, so the program never blocks on a full pipe. pclose then
    // waits for the shell; after a run stopped by timeout the exit status is 124.
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) run.lines.push_back(line);
    return run;
}

// The kernel picks the port, because sin_port stays 0 in the zeroed address. Nothing holds the
// port after the return, so the program that uses it should be started soon.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname reads len as the room available and writes back the size used, so it has to be
    // set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is in network byte order. Port 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    return ntohs(addr.sin_port);
}

// Every file under dir, relative to it.
std::vector<std::string> FilesUnder(const fs::path& dir) {
    // The folder must exist, because the iterator throws otherwise. The order of the result is
    // unspecified, and empty folders do not show up in it.
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_directory()) files.push_back(fs::relative(e.path(), dir).string());
    }
    return files;
}

// Each test gets a fresh temporary folder with home and profile side by side. Since the profile is
// not inside home, files written to it do not count as files in the home folder. SetUp creates
// home but leaves the profile to the program.
class TerminalTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(home); }

    // Declared first, because the two paths below are built from it.
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path profile = dir / "profile";
};

// The lines without the one that says which speech engine serves and why, which must be
// there once.
std::vector<std::string> WithoutEngineLine(const std::vector<std::string>& lines) {
    std::vector<std::string> rest;
    int engine = 0;
    for (auto& l : lines) {
        // rfind with position 0 looks at the start of the line alone, so this is a test for the
        // prefix.
        if (l.rfind("Speech: ", 0) == 0) ++engine;
        else rest.push_back(l);
    }
    EXPECT_EQ(engine, 1) << "one line says which speech engine serves";
    return rest;
}

} // namespace

TEST_F(TerminalTest, TheAddressIsTheOnlyLineAndTheLogKeepsTheRest) {
    test::DevServerProcess server(dir / "server");
    int port = FreePort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // With --quit-after the app ends on its own long before the 60-second limit of Program, so
    // status 0 means a normal end.
    auto run = Program("parlivo", {"--profile", profile.string(), "--backend", server.Address(), "--ui-port",
                                   std::to_string(port), "--no-browser", "--speaker", "none", "--quit-after", "3"},
                       home);
    EXPECT_EQ(run.exitCode, 0) << run.Text();
    // The whole list is compared, so one extra line on the terminal fails the test.
    EXPECT_EQ(WithoutEngineLine(run.lines), std::vector<std::string>{"Parlivo UI: " + url}) << run.Text();
    EXPECT_NE(run.Text().find("Speech: neural (the backend's region)"), std::string::npos) << run.Text();
    // A log that cannot be read becomes an empty text, and the two searches below then report the
    // failure.
    auto log = platform::store::ReadFile(profile / "parlivo.log").value_or("");
    EXPECT_NE(log.find("UI host listening on " + url), std::string::npos) << log;
    EXPECT_NE(log.find("parlivo stopped"), std::string::npos) << log;

    // --verbose: the log lines on the terminal too, the address still after the start-up.
    auto verbose = Program("parlivo", {"--profile", profile.string(), "--backend", server.Address(), "--ui-port",
                                       std::to_string(port), "--no-browser", "--speaker", "none", "--quit-after", "3",
                                       "--verbose"},
                           home);
    EXPECT_EQ(verbose.exitCode, 0) << verbose.Text();
    auto text = verbose.Text();
    auto listening = text.find("UI host listening on " + url);
    auto address = text.find("Parlivo UI: " + url);
    // Both must be found before they are compared. A missing address would give npos, the largest
    // value, and the comparison below would pass for it.
    ASSERT_NE(listening, std::string::npos) << text;
    ASSERT_NE(address, std::string::npos) << text;
    EXPECT_LT(listening, address) << text;
}

TEST_F(TerminalTest, WithoutADisplayOneLineSaysSoAndGivesTheAddress) {
    test::DevServerProcess server(dir / "server");
    int port = FreePort();
    // Unlike the test above, --no-browser is left out. The app wants to open a window here, and
    // Program has removed both display variables.
    auto run = Program("parlivo", {"--profile", profile.string(), "--backend", server.Address(), "--ui-port",
                                   std::to_string(port), "--speaker", "none", "--quit-after", "2"},
                       home);
    EXPECT_EQ(run.exitCode, 0) << run.Text();
    EXPECT_EQ(WithoutEngineLine(run.lines), std::vector<std::string>{"No browser window opened (no display); open http://127.0.0.1:" +
                                                  std::to_string(port) + "/ in a browser."})
        << run.Text();
}

TEST_F(TerminalTest, ATakenPortSaysParlivoMayAlreadyBeOpenThereAndNamesTheOption) {
    // Another program (perhaps another Parlivo) listens on the port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket stays open and listening until the run is over, so the app cannot take the port.
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));

    // No --quit-after here: the app has to give up by itself. If it went on, timeout would end it
    // with status 124 instead of the expected 1.
    auto run = Program("parlivo", {"--profile", profile.string(), "--ui-port", port, "--no-browser"}, home);
    ::close(fd);
    EXPECT_EQ(run.exitCode, 1) << run.Text();
    ASSERT_EQ(run.lines.size(), 1u) << run.Text();
    EXPECT_NE(run.lines[0].find("Parlivo may already be open at http://127.0.0.1:" + port + "/"), std::string::npos)
        << run.lines[0];
    EXPECT_NE(run.lines[0].find("--ui-port"), std::string::npos) << run.lines[0];
}

TEST_F(TerminalTest, EverythingTheAppAndItsPluginWriteStaysInTheProfile) {
    test::DevServerProcess server(dir / "server");
    auto run = Program("parlivo", {"--profile", profile.string(), "--backend", server.Address(), "--ui-port",
                                   std::to_string(FreePort()), "--no-browser", "--speaker", "none", "--quit-after", "3"},
                       home);
    ASSERT_EQ(run.exitCode, 0) << run.Text();
    // Home is both HOME and the working folder of the run, so default locations and relative paths
    // are covered.
    EXPECT_EQ(FilesUnder(home), std::vector<std::string>{}) << "nothing in the home folder";
    // The host plugin logged the app's start-up events into the profile.
    auto events = platform::store::ReadFile(profile / "host-plugin-events.jsonl");
    ASSERT_TRUE(events) << "no events file in the profile";
    EXPECT_FALSE(events->empty());
    EXPECT_TRUE(fs::exists(profile / "parlivo.log"));
    EXPECT_TRUE(fs::exists(profile / "settings.sqlite"));
}

TEST_F(TerminalTest, UitestHelpPrintsItsUsageWithoutStarting) {
    // No --profile is passed, so a profile made at a default place under HOME would show in the
    // check of the home folder below.
    auto run = Program("parlivo-uitest", {"--help"}, home);
    EXPECT_EQ(run.exitCode, 0) << run.Text();
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0], "usage: parlivo-uitest [the options of parlivo]");
    auto text = run.Text();
    EXPECT_NE(text.find("done NAME"), std::string::npos) << text;
    EXPECT_NE(text.find("--ui-port"), std::string::npos) << "parlivo's options are listed too";
    EXPECT_EQ(text.find("listening"), std::string::npos) << "it did not start";
    EXPECT_EQ(FilesUnder(home), std::vector<std::string>{}) << "no profile was made";
}

// Which addresses pair: the help says it, and a loopback address other than the default says
// on the terminal why no pairing code is printed.
TEST_F(TerminalTest, HelpAndTheTerminalSayWhichListenAddressesPair) {
    auto help = Program("parlivo", {"--help"}, home);
    EXPECT_EQ(help.exitCode, 0) << help.Text();
    EXPECT_NE(help.Text().find("loopback address (127.x.x.x, ::1"), std::string::npos) << help.Text();
    EXPECT_NE(help.Text().find("--new-pairing-code"), std::string::npos) << help.Text();

    test::DevServerProcess server(dir / "server");
    int port = FreePort();
    auto run = Program("parlivo", {"--profile", profile.string(), "--backend", server.Address(), "--ui-listen",
                                   "127.0.0.2", "--ui-port", std::to_string(port), "--no-browser", "--speaker", "none",
                                   "--quit-after", "2"},
                       home);
    EXPECT_EQ(run.exitCode, 0) << run.Text();
    auto lines = WithoutEngineLine(run.lines);
    // The size is asserted because both lines are read by index below: the address first, then the
    // reason.
    ASSERT_EQ(lines.size(), 2u) << run.Text();
    EXPECT_EQ(lines[0], "Parlivo UI: http://127.0.0.2:" + std::to_string(port) + "/");
    EXPECT_NE(lines[1].find("127.0.0.2 is a loopback address: only this machine can open the page, so there is no pairing"),
              std::string::npos)
        << run.Text();
}
