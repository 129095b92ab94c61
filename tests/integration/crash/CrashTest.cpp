// Crash injection: sessions on one reused profile, each killed (SIGKILL) at a random
// instant, with the profile checked after every kill and after the next start. And an
// outage of the backend with records made, and the programs restarted, while it is away.
//
//   integration_crash                       the short round (42 runs, about 30 kills, seed 19)
//   integration_crash --runs N --seed S     a longer round
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TestServers.h"
#include "app/GameManager.h"
#include "data/ResetForTests.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/engine/Player.h"
#include "platform/store/Files.h"
#include "platform/text/Json.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "support/TestSupport.h"

using namespace parlivo;
namespace fs = std::filesystem;
using Json = platform::text::OrderedJson;

namespace {

int g_runs = 42;
unsigned g_seed = 19;

void WriteSilenceWav(const fs::path& wav, int seconds) {
    // 16 kHz mono 16-bit PCM, header by hand.
    std::uint32_t samples = 16000u * std::uint32_t(seconds), bytes = samples * 2;
    std::string h = "RIFF";
    auto u32 = [&](std::uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + bytes);
    h += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    h += "data";
    u32(bytes);
    h.append(bytes, '\0');
    platform::store::WriteFileAtomic(wav, h);
}

void StoreVisitorSignIn(const fs::path& profileDir, const std::string& backend) {
    auto profile = platform::store::Profile::Open(profileDir);
    data::ResetAllForTests();
    auto config = services::BackendConfig::Current();
    config.PointAllAt(backend);
    services::BackendConfig::SetCurrent(config);
    platform::engine::Player player;
    services::HttpRequest::Init();
    services::HttpUtils::SetLoginData(std::nullopt);
    std::optional<services::LoginRsp> login;
    bool done = false;
    auto task = [&]() -> asio::awaitable<void> {
        login = (co_await services::HttpRequest::authVisitor("")).data;
        done = true;
    };
    player.Spawn(task());
    ASSERT_TRUE(player.StepUntil([&] { return done; }, 10));
    ASSERT_TRUE(login && !login->UserId().empty());
    app::GameManager::Instance().SetLoginData(*login);
    app::GameManager::Instance().SaveLoginData();
    app::GameManager::Instance().ResetSignInForTests();
}

struct Started {
    pid_t pid = -1;
    int out = -1;
};

// Starts a program of the build with its output on a pipe; with input, its standard input
// is a pipe too, whose writing end is given back there.
Started Start(const std::vector<std::string>& args, const std::string& program = "parlivo", int* input = nullptr) {
    int out[2], in[2] = {-1, -1};
    EXPECT_EQ(::pipe(out), 0);
    if (input) {
        EXPECT_EQ(::pipe(in), 0);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 2);
        ::dup2(input ? in[0] : null, 0);
        ::close(out[0]);
        if (input) ::close(in[1]);
        std::string bin = std::string(PARLIVO_TEST_BUILD_DIR) + "/bin/" + program;
        std::vector<char*> argv{const_cast<char*>(bin.c_str())};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (input) {
        ::close(in[0]);
        *input = in[1];
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    return {pid, out[0]};
}

// Reads what the program printed so far.
void Drain(int fd, std::string& text) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
}

// What the profile holds, as the checks need it.
struct Snapshot {
    std::set<std::string> records;            // saved record ids
    std::set<std::string> recovered;          // those of them marked recovered
    std::set<std::string> queued;             // names of queued uploads
    std::map<std::string, std::size_t> journals; // interrupted session -> utterances journaled
    std::set<std::string> temporary;          // files of writes a kill cut short
};

std::size_t Utterances(const fs::path& data, const std::string& id) {
    auto text = platform::store::ReadFile(data / id);
    if (!text) return 0;
    auto list = Json::parse(*text);
    return Json::parse(list["records"].get<std::string>()).size();
}

// Checks what must hold whenever the program is gone, however it ended; returns the state.
// pastStartUp: the run got beyond the profile's start-up checks (it ended by itself or printed
// a result), so what an earlier run left behind must have been cleared by it.
Snapshot Check(const fs::path& profile, const Snapshot& before, const std::set<std::string>& registered,
               bool pastStartUp) {
    Snapshot now;
    auto data = profile / "data";
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(data, ec)) {
        auto name = entry.path().filename().string();
        if (name.find(".unreadable") != std::string::npos) ADD_FAILURE() << "a file was found damaged: " << name;
        if (name[0] == '.') {
            // A kill during a write leaves its temporary file (never a final name); the next
            // start removes it.
            now.temporary.insert(name);
            if (pastStartUp) {
                EXPECT_FALSE(before.temporary.count(name)) << "a start left the temporary file " << name;
            }
            continue;
        }
        if (name.size() > 4 && name.substr(name.size() - 4) == ".mp3") {
            auto audio = platform::audio::DecodeMp3(entry.path());
            EXPECT_TRUE(audio) << name << ": " << audio.error;
            continue;
        }
        auto text = platform::store::ReadFile(entry.path()).value_or("");
        EXPECT_TRUE(Json::accept(text)) << name << " does not parse: " << text.substr(0, 200);
    }
    if (auto text = platform::store::ReadFile(data / "TranslationRecord")) {
        for (auto& r : Json::parse(*text)) {
            std::string id = r["File"];
            now.records.insert(id);
            if (r["Name"].is_string() && r["Name"].get<std::string>().find("(recovered)") != std::string::npos) {
                now.recovered.insert(id);
            }
            if (r["EndTime"] == 0) continue;
            EXPECT_TRUE(fs::exists(data / id)) << "record " << id << " names a message list that is not there";
            if (r["AudioFile"].is_string() && !r["AudioFile"].get<std::string>().empty()) {
                EXPECT_TRUE(fs::exists(data / r["AudioFile"].get<std::string>())) << "record " << id;
            }
        }
    }
    for (auto& id : before.records) EXPECT_TRUE(now.records.count(id)) << "the saved record " << id << " is gone";
    for (auto& entry : fs::directory_iterator(data, ec)) {
        auto name = entry.path().filename().string();
        if (name.rfind("UploadHistory_", 0) != 0 || name.find('.') != std::string::npos) continue;
        // Held by name: a range over a member of a temporary outlives the temporary.
        auto queue = Json::parse(platform::store::ReadFile(entry.path()).value());
        for (auto& item : queue["Data"]) {
            now.queued.insert(item["recordData"]["Name"].get<std::string>());
        }
    }
    for (auto& name : before.queued) {
        EXPECT_TRUE(now.queued.count(name) || registered.count(name)) << "the queued upload " << name << " vanished";
    }
    for (auto& entry : fs::directory_iterator(profile / "recording", ec)) {
        auto name = entry.path().filename().string();
        if (name.size() < 8 || name.substr(name.size() - 8) != ".journal") continue;
        auto text = platform::store::ReadFile(entry.path()).value_or("");
        std::size_t messages = 0;
        for (std::size_t at = 0; (at = text.find("{\"Message\":", at)) != std::string::npos; ++at) ++messages;
        now.journals[name.substr(0, name.size() - 8)] = messages;
    }
    return now;
}

// The finished utterances a run showed: transcribe prints one line each, the meeting
// "event utterance ..." lines.
std::size_t ShownUtterances(const std::string& printed, bool meeting) {
    if (!meeting) return std::size_t(std::count(printed.begin(), printed.end(), '\n'));
    std::size_t n = 0;
    for (std::size_t at = 0; (at = printed.find("event utterance ", at)) != std::string::npos; ++at) ++n;
    return n;
}

// The repository's configuration with the given upload back-off and no fixed UI port.
fs::path ShortRetryConfig(const fs::path& dir, int retryWaitMs) {
    auto conf = Json::parse(platform::store::ReadFile(fs::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf").value());
    conf["uploadRetryWaitMs"] = retryWaitMs;
    conf["uiPort"] = 0;
    auto file = dir / "short-retry.conf";
    platform::store::WriteFileAtomic(file, conf.dump(2));
    return file;
}

std::set<std::string> Registered(const test::DevServerProcess& server) {
    auto rows = server.Query("SELECT name FROM records");
    return {rows.begin(), rows.end()};
}

} // namespace

TEST(CrashInjection, KilledSessionsLoseNothingAndAreRecovered) {
    test::TempDir dir;
    test::DevServerProcess server(dir / "server");
    auto profile = dir / "profile";
    StoreVisitorSignIn(profile, server.Address());
    auto script = test::Fixture("speech/bilingual-demo.json").string();
    auto shortWav = dir / "short.wav", longWav = dir / "long.wav";
    WriteSilenceWav(shortWav, 7);
    WriteSilenceWav(longWav, 40);

    std::mt19937 rng(g_seed);
    int kills = 0, recoveries = 0, expectedRecoveries = 0, losses = 0, meetings = 0, transcribes = 0;
    auto conf = ShortRetryConfig(dir.Path(), 3000);
    Snapshot state;
    for (int run = 0; run < g_runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(g_seed));
        // A session of transcribe on a short or a long file, or a meeting in the app.
        const int kind = int(rng() % 3);
        const bool meeting = kind == 2;
        const int killAfterMs = int(rng() % (meeting ? 4000 : 2500));
        // Some meetings are closed as the user closes them, the rest killed.
        const bool closeMeeting = meeting && rng() % 4 == 0;
        int input = -1;
        auto started = meeting ? Start({"--headless", "--no-browser", "--profile", profile.string(), "--config",
                                        conf.string(), "--backend", server.Address(), "--engine", "scripted",
                                        "--script", script, "--mic", longWav.string(), "--mic-fast", "--speaker",
                                        "none"},
                                       "parlivo-uitest", &input)
                               : Start({"transcribe", "--profile", profile.string(), "--backend", server.Address(),
                                        "--engine", "scripted", "--script", script, "--pair", "zh-CN,en-US",
                                        (kind == 1 ? longWav : shortWav).string()});
        if (meeting) {
            std::string command = "meeting zh-CN,en-US\n";
            EXPECT_EQ(::write(input, command.data(), command.size()), ssize_t(command.size()));
        }
        ++(meeting ? meetings : transcribes);
        std::string printed;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(killAfterMs);
        int status = 0;
        bool ended = false;
        while (std::chrono::steady_clock::now() < until) {
            Drain(started.out, printed);
            if (::waitpid(started.pid, &status, WNOHANG) == started.pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!ended && closeMeeting) {
            std::string command = "meeting stop\nquit\n";
            EXPECT_EQ(::write(input, command.data(), command.size()), ssize_t(command.size()));
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < limit && !ended) {
                Drain(started.out, printed);
                ended = ::waitpid(started.pid, &status, WNOHANG) == started.pid;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(ended) << "the app did not quit after the meeting was closed";
        }
        if (!ended) {
            ::kill(started.pid, SIGKILL);
            ::waitpid(started.pid, &status, 0);
            ++kills;
        }
        Drain(started.out, printed);
        ::close(started.out);
        if (input >= 0) ::close(input);
        if (ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << printed;
        }

        auto before = state;
        state = Check(profile, before, Registered(server), ended || !printed.empty());
        // What the next start finds, for the recovery check after it.
        auto printedLines = ShownUtterances(printed, meeting);
        bool savedNormally = false;
        for (auto& id : state.records) savedNormally |= !before.records.count(id) && !state.recovered.count(id);
        std::size_t journaled = 0;
        for (auto& [id, n] : state.journals) {
            // A journal the last run left unrecovered is not this run's (an empty one may be
            // dropped and its id taken again by this run's session).
            auto earlier = before.journals.find(id);
            if (earlier == before.journals.end() || earlier->second != n) journaled = std::max(journaled, n);
        }
        if (!savedNormally && printedLines > journaled) {
            ++losses;
            ADD_FAILURE() << printedLines << " utterances shown, " << journaled << " kept for recovery"
                          << (ended ? " (the run ended by itself)" : " (killed)");
        }
        // The journals the previous run left are recovered by this run's start.
        for (auto& [id, n] : before.journals) {
            // A start killed before it got to the journal leaves it for the next one.
            if (n == 0 || before.records.count(id) || (state.journals.count(id) && !state.records.count(id))) continue;
            ++expectedRecoveries;
            if (!state.records.count(id)) {
                ++losses;
                ADD_FAILURE() << "the interrupted session " << id << " was not recovered";
                continue;
            }
            ++recoveries;
            EXPECT_GE(Utterances(profile / "data", id), n) << id;
        }
        if ((run + 1) % 100 == 0) {
            std::printf("after %d runs: %d kills, %d losses, %d of %d interrupted sessions recovered\n", run + 1, kills,
                        losses, recoveries, expectedRecoveries);
            std::fflush(stdout);
        }
    }
    // A last start, left to finish: it recovers what the last kill left and uploads.
    auto last = Start({"transcribe", "--profile", profile.string(), "--backend", server.Address(), "--engine",
                       "scripted", "--script", script, "--pair", "zh-CN,en-US", shortWav.string()});
    int status = 0;
    ::waitpid(last.pid, &status, 0);
    ::close(last.out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto before = state;
    state = Check(profile, before, Registered(server), true);
    for (auto& [id, n] : before.journals) {
        if (n == 0) continue;
        ++expectedRecoveries;
        if (state.records.count(id)) ++recoveries;
        else ++losses;
    }
    EXPECT_TRUE(state.journals.empty());
    std::printf("crash round: %d runs (%d transcribe, %d meeting), %d kills, %d losses, %d of %d interrupted sessions "
                "recovered (seed %u)\n",
                g_runs, transcribes, meetings, kills, losses, recoveries, expectedRecoveries, g_seed);
    EXPECT_EQ(losses, 0);
}


namespace {

struct Ended {
    int status = -1;
    std::string printed;
    bool Ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs the program to its end (killed after limitSeconds).
Ended RunToEnd(const std::vector<std::string>& args, double limitSeconds = 120) {
    auto started = Start(args);
    Ended result;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds);
    for (;;) {
        Drain(started.out, result.printed);
        if (::waitpid(started.pid, &result.status, WNOHANG) == started.pid) break;
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the run did not end within " << limitSeconds << " s";
            ::kill(started.pid, SIGKILL);
            ::waitpid(started.pid, &result.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Drain(started.out, result.printed);
    ::close(started.out);
    return result;
}

// Saved records of the profile: id -> whether its name marks it recovered.
std::map<std::string, bool> SavedRecords(const fs::path& profile) {
    std::map<std::string, bool> out;
    auto text = platform::store::ReadFile(profile / "data" / "TranslationRecord");
    if (!text) return out;
    for (auto& r : Json::parse(*text)) {
        if (r["EndTime"] == 0) continue;
        out[r["File"].get<std::string>()] =
            r["Name"].is_string() && r["Name"].get<std::string>().find("(recovered)") != std::string::npos;
    }
    return out;
}

} // namespace

TEST(Outage, RecordsMadeWhileTheBackendIsAwayAreRegisteredOnceWhenItReturns) {
    test::TempDir dir;
    auto server = std::make_unique<test::DevServerProcess>(dir / "server");
    const int port = server->Port();
    const std::string backend = server->Address();
    auto profile = dir / "profile";
    StoreVisitorSignIn(profile, backend);
    auto conf = ShortRetryConfig(dir.Path(), 200);
    auto script = test::Fixture("speech/bilingual-demo.json").string();
    auto wav = dir / "short.wav", longWav = dir / "long.wav";
    WriteSilenceWav(wav, 7);
    WriteSilenceWav(longWav, 40);
    auto transcribe = [&](const fs::path& file) {
        return std::vector<std::string>{"transcribe", "--profile", profile.string(), "--config", conf.string(),
                                        "--backend", backend, "--engine", "scripted", "--script", script,
                                        "--pair", "zh-CN,en-US", file.string()};
    };
    auto app = std::vector<std::string>{"--headless", "--no-browser", "--quit-after", "3", "--profile", profile.string(),
                                        "--config", conf.string(), "--backend", backend, "--speaker", "none"};

    // Before the outage: one record goes out as usual.
    auto first = RunToEnd(transcribe(wav));
    ASSERT_TRUE(first.Ok()) << first.printed;
    ASSERT_EQ(server->Query("SELECT count(*) FROM records"), std::vector<std::string>{"1"});

    server->Stop();
    // While it is away: a record made and saved, the app started and quit, a session killed
    // in the middle (recovered at the next start), and another record made.
    auto second = RunToEnd(transcribe(wav));
    EXPECT_TRUE(second.Ok()) << second.printed;
    auto restarted = RunToEnd(app);
    EXPECT_TRUE(restarted.Ok()) << restarted.printed;
    {
        auto started = Start(transcribe(longWav));
        std::string printed;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::count(printed.begin(), printed.end(), '\n') < 2 && std::chrono::steady_clock::now() < until) {
            Drain(started.out, printed);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::kill(started.pid, SIGKILL);
        int status = 0;
        ::waitpid(started.pid, &status, 0);
        ::close(started.out);
        ASSERT_GE(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    }
    auto third = RunToEnd(transcribe(wav));
    EXPECT_TRUE(third.Ok()) << third.printed;
    EXPECT_EQ(server->Query("SELECT count(*) FROM records"), std::vector<std::string>{"1"});

    // Back on the same port and data: the next start sends everything, each once.
    server.reset();
    server = std::make_unique<test::DevServerProcess>(dir / "server", fs::path{}, port);
    auto fourth = RunToEnd(transcribe(wav));
    EXPECT_TRUE(fourth.Ok()) << fourth.printed;
    auto saved = SavedRecords(profile);
    int recovered = 0;
    for (auto& [id, isRecovered] : saved) recovered += isRecovered;
    EXPECT_EQ(saved.size(), 5u) << "four records and the recovered session";
    EXPECT_EQ(recovered, 1);
    // The app started once more sends nothing again.
    auto again = RunToEnd(app);
    EXPECT_TRUE(again.Ok()) << again.printed;

    auto rows = server->Query("SELECT record_id, audio_file, content_file FROM records ORDER BY id");
    std::set<std::string> registered;
    for (auto& row : rows) registered.insert(row.substr(0, row.find('|')));
    EXPECT_EQ(rows.size(), saved.size()) << "every record registered exactly once";
    for (auto& [id, isRecovered] : saved) EXPECT_TRUE(registered.count(id)) << "record " << id << " was not registered";
    // Each record's two files arrived once, and are kept by the server.
    std::map<std::string, int> timesUploaded; // stored name -> uploads
    for (auto& stored : server->Query("SELECT stored_name FROM uploads")) ++timesUploaded[stored];
    for (auto& row : rows) {
        auto audio = row.substr(row.find('|') + 1);
        auto content = audio.substr(audio.find('|') + 1);
        audio = audio.substr(0, audio.find('|'));
        for (auto& url : {audio, content}) {
            auto stored = url.substr(url.rfind('/') + 1);
            EXPECT_EQ(timesUploaded[stored], 1) << url << " of " << row;
            EXPECT_TRUE(fs::exists(dir / "server" / "files" / stored)) << url;
        }
    }
    auto uploads = server->Query("SELECT id FROM uploads");
    std::printf("outage: %zu records made, %zu registered, %zu files uploaded\n", saved.size(), rows.size(),
                uploads.size());
}

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) g_runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) g_seed = unsigned(std::strtoul(argv[++i], nullptr, 10));
        else rest.push_back(argv[i]);
    }
    int count = int(rest.size());
    // An argument vector ends with a null entry; GoogleTest moves it along when it takes
    // its own flags out.
    rest.push_back(nullptr);
    ::testing::InitGoogleTest(&count, rest.data());
    return RUN_ALL_TESTS();
}
