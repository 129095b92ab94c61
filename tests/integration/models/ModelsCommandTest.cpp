// parlivo-speech models against the loopback stand-in hub: two programs pulling the same
// model at once, the progress bar on a terminal and the one line otherwise, list and remove.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "support/HubStandIn.h"
#include "support/TestSupport.h"

// POSIX leaves the declaration of environ to the program; Start walks this null-terminated array
// to build the child's environment.
extern char** environ;

using parlivo::test::HubFile;
using parlivo::test::HubStandIn;
using parlivo::test::TempDir;
namespace fs = std::filesystem;

namespace {

// PARLIVO_BUILD_DIR, read at run time, wins over the directory compiled into the test.
std::string Tool() {
    const char* build = std::getenv("PARLIVO_BUILD_DIR");
    return std::string(build ? build : PARLIVO_TEST_BUILD_DIR) + "/bin/parlivo-speech";
}

// A file that cannot be opened reads as an empty string, just like an empty one. Binary mode keeps
// the random bytes of the weights unchanged for comparison.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A started program and the files its output goes to. pid stays -1 when the spawn failed, and err
// is only a name, with no file made by Start, when standard error went to a terminal.
struct Child {
    pid_t pid = -1;
    fs::path out, err;
    // Blocks until the program ends and gives its exit code, or -1 when a signal ended it. It
    // reaps the process, so call it once per child.
    int Wait() const {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Starts parlivo-speech with the hub's variables set (and the caller's environment otherwise),
// standard output and error into files, or error onto a terminal when tty is given.
Child Start(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& vars,
            const fs::path& outPrefix, int tty = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Every variable named in vars is left out here, even one without a value, so nullopt
        // means unset in the child. For example, "HF_TOKEN=abc" is cut to "HF_TOKEN", found in
        // vars, skipped, and not added back by the next loop.
        if (!vars.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (auto& [name, value] : vars) {
        if (value) env.push_back(name + "=" + *value);
    }
    std::vector<std::string> argv = {Tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings' own buffers, so argv and env must stay alive and
    // unchanged until posix_spawn has returned. The closing null marks the end of each array.
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    auto argp = pointers(argv);
    auto envp = pointers(env);
    Child c;
    c.out = outPrefix.string() + ".out";
    c.err = outPrefix.string() + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input the child can never wait for something typed at the test's own
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (tty >= 0) {
        posix_spawn_file_actions_adddup2(&actions, tty, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The path is used as it stands, without a PATH search. posix_spawn reports failure by its
    // return value, and the pid is then set to -1 so that a test can assert on it.
    if (posix_spawn(&c.pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

// A newline at the end adds no empty line: "a\nb\n" gives two entries and an empty text gives
// none. A size of 1 therefore means exactly one line was printed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ModelsCommandTest : public ::testing::Test {
protected:
    // Fills the hub with one small model: three JSON files sharing one content, and 400000 bytes
    // of weights, which the program shows as 0.4 MB. The fixed seed gives the same bytes, and so
    // the same hash, on each run.
    void SetUp() override {
        std::mt19937 rng(11);
        weights.resize(400000);
        for (auto& c : weights) c = static_cast<char>(rng() & 0xff);
        HubFile config;
        config.content = "{\"model_type\": \"whisper\"}";
        config.lfs = false;
        HubFile model;
        model.content = weights;
        model.redirect = true;
        for (auto* name : {"config.json", "generation_config.json", "tokenizer.json"}) hub.Add(Repo, name, config);
        hub.Add(Repo, "model.safetensors", model);
        // The entries without a value strip the caller's own cache, token and offline settings, so
        // the child sees only this hub and a cache inside the temporary folder.
        vars = {{"HF_ENDPOINT", hub.Endpoint()},     {"HF_HOME", (dir / "hf").string()},
                {"HF_HUB_CACHE", std::nullopt},      {"HF_HUB_OFFLINE", std::nullopt},
                {"HF_TOKEN", std::nullopt},          {"HUGGINGFACE_HUB_CACHE", std::nullopt}};
    }
    // Follows the layout of the Hugging Face cache, where the slash in the name becomes two
    // dashes: acme/whisper-mini is kept under models--acme--whisper-mini, with one snapshot folder
    // per commit.
    fs::path Snapshot() const { return dir / "hf" / "hub" / "models--acme--whisper-mini" / "snapshots" / hub.Commit(Repo); }

    const std::string Repo = "acme/whisper-mini";
    TempDir dir;
    // GoogleTest builds a new fixture for each test, so the request counts start from nothing
    // every time.
    HubStandIn hub;
    std::string weights;
    std::map<std::string, std::optional<std::string>> vars;
};

} // namespace

TEST_F(ModelsCommandTest, TwoProgramsPullingTheSameModelAtOnceShareOneDownload) {
    // The delay stretches the download so that the second program starts while the first is still
    // fetching; otherwise it could simply find a finished file.
    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.chunkDelayMs = 10; });
    auto a = Start({"models", "pull", Repo}, vars, dir / "a");
    auto b = Start({"models", "pull", Repo}, vars, dir / "b");
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    EXPECT_EQ(a.Wait(), 0) << ReadAll(a.err);
    EXPECT_EQ(b.Wait(), 0) << ReadAll(b.err);
    EXPECT_EQ(ReadAll(Snapshot() / "model.safetensors"), weights);
    // The storage path carries the hash of the weights, so this counts fetches of the weights
    // themselves and leaves out requests for the small files.
    EXPECT_EQ(hub.Count("GET", "/storage/" + HubStandIn::Sha256(weights)), 1u) << "one program waited for the other's download";
    for (auto* c : {&a, &b}) {
        auto lines = Lines(ReadAll(c->out));
        ASSERT_EQ(lines.size(), 1u) << ReadAll(c->out);
        EXPECT_NE(lines[0].find(Repo), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(Snapshot().string()), std::string::npos) << lines[0];
        EXPECT_EQ(ReadAll(c->err), "") << "no progress bar off a terminal";
    }
}

TEST_F(ModelsCommandTest, APullOnATerminalShowsAProgressBar) {
    hub.Update(Repo, "model.safetensors", [](HubFile& f) { f.chunkDelayMs = 15; });
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    // Only standard error goes to the terminal; standard output still lands in a file.
    auto c = Start({"models", "pull", Repo}, vars, dir / "tty", slave);
    ::close(slave);
    ASSERT_GT(c.pid, 0);
    std::string screen;
    char buf[4096];
    // The screen is drained before Wait, because a child writing to a full terminal buffer would
    // block and never exit. The test's own copy of the slave has to be closed by now, or the read
    // would not end when the child does.
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EIO once the program has gone
        screen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(c.Wait(), 0) << screen;
    EXPECT_NE(screen.find('\r'), std::string::npos) << screen;
    EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
    EXPECT_NE(screen.find("MB/s"), std::string::npos) << screen;
    EXPECT_NE(screen.find("/ 0.4 MB"), std::string::npos) << screen;
}

TEST_F(ModelsCommandTest, FailuresAreOneLineAndListAndRemoveWork) {
    auto missing = Start({"models", "pull", "acme/absent"}, vars, dir / "missing");
    EXPECT_EQ(missing.Wait(), 1);
    auto err = Lines(ReadAll(missing.err));
    ASSERT_EQ(err.size(), 1u) << ReadAll(missing.err);
    EXPECT_NE(err[0].find("acme/absent"), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("not available from this hub"), std::string::npos) << err[0];

    auto offline = vars;
    offline["HF_HUB_OFFLINE"] = "1";
    auto off = Start({"models", "pull", Repo}, offline, dir / "offline");
    EXPECT_EQ(off.Wait(), 1);
    EXPECT_EQ(Lines(ReadAll(off.err)).size(), 1u) << ReadAll(off.err);
    // This total covers the test so far, so it has to stand before the steps below that do reach
    // the hub.
    EXPECT_EQ(hub.Count("HEAD") + hub.Count("GET"), 1u) << "only the pull of acme/absent asked the hub (one HEAD); offline asks nothing";

    auto info = Start({"models", "info", Repo}, vars, dir / "info");
    EXPECT_EQ(info.Wait(), 0) << ReadAll(info.err);
    // Nothing is cached yet, so the whole 400000 bytes are still to fetch; after the pull below
    // this figure would no longer hold.
    EXPECT_NE(ReadAll(info.out).find("0.4 MB to download"), std::string::npos) << ReadAll(info.out);

    ASSERT_EQ(Start({"models", "pull", Repo}, vars, dir / "pull").Wait(), 0);
    auto list = Start({"models", "list"}, vars, dir / "list");
    EXPECT_EQ(list.Wait(), 0);
    auto listed = Lines(ReadAll(list.out));
    ASSERT_EQ(listed.size(), 1u) << ReadAll(list.out);
    EXPECT_NE(listed[0].find(Repo), std::string::npos);
    EXPECT_NE(listed[0].find("main"), std::string::npos);

    // The same offline variables that failed above now succeed, since the pull in between filled
    // the cache.
    auto again = Start({"models", "pull", Repo}, offline, dir / "again");
    EXPECT_EQ(again.Wait(), 0) << "offline, from the cache: " << ReadAll(again.err);
    EXPECT_NE(ReadAll(again.out).find("already here"), std::string::npos);

    auto remove = Start({"models", "remove", Repo}, vars, dir / "remove");
    EXPECT_EQ(remove.Wait(), 0) << ReadAll(remove.err);
    EXPECT_FALSE(fs::exists(Snapshot()));
    auto bad = Start({"models", "pull", "../etc"}, vars, dir / "bad");
    // A malformed name ends with 2, while a well-formed request that fails ends with 1.
    EXPECT_EQ(bad.Wait(), 2);
}

TEST_F(ModelsCommandTest, TheModelsFolderServesWithoutTheHub) {
    // The folder given to --models holds one folder per owner and one per model below it, matching
    // the two halves of the name.
    fs::path folder = dir / "mine" / "acme" / "whisper-mini";
    fs::create_directories(folder);
    for (auto* name : {"config.json", "generation_config.json", "tokenizer.json", "model.safetensors"}) {
        std::ofstream(folder / name) << "x";
    }
    auto closed = vars;
    // The test counts on nothing listening on this port, so a pull that tried to reach the hub
    // would fail instead of passing unnoticed.
    closed["HF_ENDPOINT"] = "http://127.0.0.1:1";
    auto c = Start({"models", "pull", Repo, "--models", (dir / "mine").string()}, closed, dir / "mine");
    EXPECT_EQ(c.Wait(), 0) << ReadAll(c.err);
    EXPECT_NE(ReadAll(c.out).find(folder.string()), std::string::npos) << ReadAll(c.out);
    auto list = Start({"models", "list", "--models", (dir / "mine").string()}, closed, dir / "mine-list");
    EXPECT_EQ(list.Wait(), 0);
    EXPECT_NE(ReadAll(list.out).find("(folder)"), std::string::npos) << ReadAll(list.out);
}
