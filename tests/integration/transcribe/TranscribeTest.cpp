/*
 * Runs the built program as a child process on recorded, silent or damaged input, then checks its
 * exit status, its printed lines and what it left in a profile folder or on a test server. In the
 * usual path the fixture writes a WAV, Transcribe runs the program and separates results from user
 * messages, and the test parses the JSON lists in the profile. Some tests first prepare a state
 * for the run to start from, such as a stored sign-in, a damaged file or a killed session. A
 * helper that opens the profile must release it before the run, because the program stops with
 * status 3 when its profile is in use.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <atomic>
#include <csignal>
#include <future>
#include <cstdio>
#include <fstream>
#include <regex>
#include <curl/curl.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/CloudSpeechStandIn.h"
#include "TestServers.h"
#include "app/GameManager.h"
#include "data/ResetForTests.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/engine/Player.h"
#include "platform/store/Files.h"
#include "platform/store/SettingsStore.h"
#include "platform/text/Json.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "support/TestSupport.h"

using namespace parlivo;
namespace fs = std::filesystem;

namespace {

// Headerless samples from the pocketsphinx test data. SetUp turns them into the input WAV, so each
// test of the fixture needs this file installed.
const char* GoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";

// Writes 16 kHz mono 16-bit samples as a WAV file.
void WriteWav(const fs::path& wav, const short* samples, std::size_t count) {
    // For writing, sf_open takes the rate, channels and format from this struct; the other fields
    // start at zero.
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(wav.c_str(), SFM_WRITE, &info);
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
    // without the file.
    ASSERT_NE(out, nullptr);
    sf_write_short(out, samples, sf_count_t(count));
    // The file is complete only after closing, when the header has its final length. This has to
    // happen before a program reads it.
    sf_close(out);
}

// The recorded sentence "go forward ten meters" as a 16 kHz mono WAV; its sample count.
std::int64_t MakeWav(const fs::path& wav) {
    auto raw = platform::store::ReadFile(GoForwardRaw).value();
    // Each sample takes two bytes, so 32000 bytes would be 16000 samples, one second of sound.
    WriteWav(wav, reinterpret_cast<const short*>(raw.data()), raw.size() / 2);
    return std::int64_t(raw.size() / 2);
}

// Standard output is kept whole because tests compare its tabs and line ends exactly, while
// standard error is reduced to the messages for the user.
struct Run {
    int exitCode = -1;
    std::string out;
    std::vector<std::string> messages; // the lines of standard error addressed to the user
};

Run Transcribe(const std::vector<std::string>& args) {
    // A run that hangs ends with status 124 instead of holding up the suite.
    std::string command = "timeout -k 5 240 " + std::string(PARLIVO_TEST_BUILD_DIR) + "/bin/parlivo transcribe";
    for (auto& a : args) command += " '" + a + "'";
    // Some tests call this from several threads at once. The atomic counter and the process id
    // give each run its own error file, for example one ending in 4242-1 and the next in 4242-2.
    static std::atomic<int> runs{0};
    auto errors = fs::temp_directory_path() /
                  ("parlivo-transcribe-err-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    // Standard error goes to a file, so the pipe carries nothing but the results.
    command += " 2>'" + errors.string() + "'";
    Run run;
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
    // The output has been read to its end by now, so the program cannot be stuck on a full pipe
    // while pclose waits for it.
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The app's own messages to the user, without its log lines.
    std::ifstream in(errors);
    for (std::string line; std::getline(in, line);) {
        // The prefix is 20 characters long, so "parlivo transcribe: no file" would be kept as "no
        // file". Lines with another start are dropped.
        if (line.rfind("parlivo transcribe: ", 0) == 0) run.messages.push_back(line.substr(20));
    }
    fs::remove(errors);
    return run;
}

// Signs the profile in as a visitor of the server, as an earlier run of the app would.
void StoreVisitorSignIn(const fs::path& profileDir, const std::string& backend) {
    // Holds the profile open until this function returns. The release at the end matters, because
    // the run that follows could not use a profile still held here.
    auto profile = platform::store::Profile::Open(profileDir);
    data::ResetAllForTests();
    auto config = services::BackendConfig::Current();
    // The address is set on a copy and put back as the current configuration before the sign-in
    // request is made.
    config.PointAllAt(backend);
    services::BackendConfig::SetCurrent(config);
    platform::engine::Player player;
    services::HttpRequest::Init();
    services::HttpUtils::SetLoginData(std::nullopt); // a first sign-in: nothing earlier signs it
    std::optional<services::LoginRsp> login;
    // Set after login, so a caller that sees done can already read the answer.
    bool done = false;
    // The coroutine uses the captures of this lambda object and the locals by reference. The
    // lambda therefore has a name and lives past StepUntil instead of being a temporary.
    auto task = [&]() -> asio::awaitable<void> {
        login = (co_await services::HttpRequest::authVisitor("")).data;
        done = true;
    };
    player.Spawn(task());
    ASSERT_TRUE(player.StepUntil([&] { return done; }, 10));
    // An answer without data or with an empty user id is no sign-in; stopping here keeps it from
    // being saved.
    ASSERT_TRUE(login && !login->UserId().empty());
    app::GameManager::Instance().SetLoginData(*login);
    app::GameManager::Instance().SaveLoginData();
    // Comes after the save. The program under test is another process and gets the sign-in from
    // the profile, not from this object.
    app::GameManager::Instance().ResetSignInForTests();
}

// Passes a request on to the real backend and gives back its answer.
test::FaultReply Forward(const std::string& backend, const test::RecordedRequest& request) {
    CURL* curl = curl_easy_init();
    std::string answer;
    curl_slist* headers = nullptr;
    for (auto& [name, value] : request.headers) {
        // libcurl writes these two itself for the new address and body. A copied Host would still
        // name the server that first received the request.
        if (name == "Host" || name == "Content-Length") continue;
        // The list copies the text, so the temporary string may go away; the returned head
        // replaces the old one.
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    std::string url = backend + request.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // This makes the forwarded request a POST. curl does not copy the body, so request must stay
    // alive until the transfer is done, and the size set below lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(request.body.size()));
    // The plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. Returning less than size * n would make curl abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    test::FaultReply reply;
    // CURLE_OK means that an answer came, whatever its status, so a 401 is passed on as a 401.
    // Without an answer the caller's connection is dropped instead.
    if (curl_easy_perform(curl) == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        reply.status = int(status);
        reply.body = answer;
    } else {
        reply.dropConnection = true;
    }
    // The handle uses this list during the transfer, so it is freed only afterwards.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Each test starts with the spoken sentence as a WAV in its own temporary folder and a profile
// path where nothing exists yet. The folder is declared before the paths built from it.
class TranscribeTest : public ::testing::Test {
protected:
    void SetUp() override { samples = MakeWav(wav); }
    test::TempDir dir;
    fs::path wav = dir / "goforward.wav";
    fs::path profile = dir / "profile";
    // The length of the input in samples, compared with the length of the saved recording.
    std::int64_t samples = 0;
};

} // namespace

TEST_F(TranscribeTest, RecordedSpeechBecomesARecordWithItsRecording) {
    test::DevServerProcess server(dir / "server");
    auto run = Transcribe({"--profile", profile.string(), "--backend", server.Address(), "--engine", "offline",
                           "--pair", "en-US,es-ES", wav.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // One line per final: the source text, a tab, its Spanish translation.
    auto tab = run.out.find('\t');
    ASSERT_NE(tab, std::string::npos) << run.out;
    std::string source = run.out.substr(0, tab);
    // Takes the text between the tab and the line end. With the tab at 21 and the line end at 41
    // it starts at 22 and is 41 - 21 - 1 = 19 bytes long.
    std::string spanish = run.out.substr(tab + 1, run.out.find('\n') - tab - 1);
    // Without its first letter the word matches in both spellings, "forward" and "Forward".
    EXPECT_NE(run.out.find("orward"), std::string::npos) << run.out;
    EXPECT_FALSE(spanish.empty());
    EXPECT_NE(spanish, source);

    auto stored = platform::store::ReadFile(profile / "data" / "TranslationRecord").value();
    auto records = platform::text::OrderedJson::parse(stored);
    ASSERT_EQ(records.size(), 1u) << stored;
    auto& record = records[0];
    // OrderedJson keeps the keys in file order, so the comparison below checks their order as well
    // as their names.
    std::vector<std::string> keys;
    for (auto& [key, value] : record.items()) keys.push_back(key);
    // Uploaded, the record keeps what it was uploaded as after the keys it always had.
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Type", "AudioFile", "StartTime", "EndTime", "File", "Upload"}));
    EXPECT_EQ(record["Upload"]["Version"], 1);
    EXPECT_EQ(record["Upload"]["Key"].get<std::string>().rfind("UploadHistory_", 0), 0u) << record["Upload"];
    EXPECT_EQ(record["Type"], 1);
    std::string file = record["File"];
    std::string audio = record["AudioFile"];
    // The whole name has to match: 14 digits for the message list, and groups of 6, 6 and 3 digits
    // for the recording, as in 250101-120000-123.mp3.
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{14})"))) << file;
    EXPECT_TRUE(std::regex_match(audio, std::regex(R"(\d{6}-\d{6}-\d{3}\.mp3)"))) << audio;

    auto decoded = platform::audio::DecodeMp3(profile / "data" / audio);
    ASSERT_TRUE(decoded) << decoded.error;
    // MP3 holds whole frames of samples, so an equal count also shows that no padding is left in
    // the decoded recording.
    EXPECT_EQ(std::int64_t(decoded.audio->samples.size()), samples) << "the recording is the whole input, no more";

    auto messages = platform::text::OrderedJson::parse(platform::store::ReadFile(profile / "data" / file).value());
    EXPECT_TRUE(messages.contains("records") && messages.contains("tasks") && messages.contains("summary"));
    EXPECT_NE(messages["records"].dump().find("orward"), std::string::npos);
    // The speech configuration goes only to a signed-in client: a fresh profile signs in as
    // a visitor before asking, and is never refused for an unsigned request.
    EXPECT_EQ(server.Query("SELECT kind FROM accounts"), std::vector<std::string>{"visitor"});
    EXPECT_GE(server.Answered("/api/config/get"), 1u);
    EXPECT_EQ(server.LogText().find("/api/config/get 401"), std::string::npos);
}

TEST_F(TranscribeTest, EachLineKnowsWhereItsSpeechIsInTheRecording) {
    // Three recorded sentences with known silences between them. Where each one's speech
    // starts is measured on the input itself: the first 10 ms above -35 dBFS.
    const char* folder = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";
    // One and a half seconds of silence come first, that is 24000 samples.
    std::vector<short> input(std::size_t(1.5 * 16000), 0);
    std::vector<double> starts;
    for (const char* part : {"0880", "0890", "0930"}) {
        SF_INFO info{};
        SNDFILE* in = sf_open((std::string(folder) + part + ".wav").c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr) << part;
        ASSERT_EQ(info.samplerate, 16000);
        std::vector<short> speech(std::size_t(info.frames));
        sf_read_short(in, speech.data(), info.frames);
        sf_close(in);
        // Stays 0 when no window is loud enough, which places the start at the beginning of the
        // part.
        std::size_t onset = 0;
        // 160 samples are 10 ms at 16 kHz. A shorter rest at the end is not measured.
        for (std::size_t i = 0; i + 160 <= speech.size(); i += 160) {
            double energy = 0;
            for (std::size_t k = i; k < i + 160; ++k) energy += double(speech[k]) * speech[k] / (32768.0 * 32768.0);
            // The mean energy of the window in decibels, where 0 is full scale. The limit of -35
            // corresponds to an RMS sample value of about 583. The tiny addend keeps the logarithm
            // finite: a silent window gives -120.
            if (10 * std::log10(energy / 160 + 1e-12) > -35) {
                onset = i;
                break;
            }
        }
        // Must come before the inserts, while input.size() is still the place where this part
        // begins. There are 16 samples per millisecond: the first part with an onset at 1600 gives
        // (24000 + 1600) / 16 = 1600 ms.
        starts.push_back(double(input.size() + onset) / 16.0);
        input.insert(input.end(), speech.begin(), speech.end());
        // Two seconds of silence separate this part from the next, so a line's end can be checked
        // against the next start.
        input.insert(input.end(), std::size_t(2 * 16000), short(0));
    }
    WriteWav(wav, input.data(), input.size());

    auto run = Transcribe({"--profile", profile.string(), "--engine", "offline", "--pair", "en-US,es-ES", wav.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    auto records = platform::text::OrderedJson::parse(platform::store::ReadFile(profile / "data" / "TranslationRecord").value());
    ASSERT_EQ(records.size(), 1u);
    std::string file = records[0]["File"];
    auto list = platform::text::OrderedJson::parse(platform::store::ReadFile(profile / "data" / file).value());
    // The records field is a string that itself contains JSON, so it takes a second parse.
    auto lines = platform::text::OrderedJson::parse(list["records"].get<std::string>());
    ASSERT_EQ(lines.size(), starts.size()) << lines.dump();
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(lines[i].dump());
        ASSERT_TRUE(lines[i].contains("Offset") && lines[i].contains("End"));
        // Times are in milliseconds; the recognised start may differ from the measured one by up
        // to 300.
        EXPECT_NEAR(lines[i]["Offset"].get<double>(), starts[i], 300);
        // Each of the sentences has to span more than a second, so an end placed right after the
        // start fails.
        EXPECT_GT(lines[i]["End"].get<double>(), lines[i]["Offset"].get<double>() + 1000);
        // The last line has no following speech to compare with.
        if (i + 1 < starts.size()) EXPECT_LT(lines[i]["End"].get<double>(), starts[i + 1]) << "ends before the next speech";
    }
}

TEST_F(TranscribeTest, ASignedInProfileUploadsTheRecord) {
    test::DevServerProcess server(dir / "server");
    // Runs to its end and releases the profile first, so the program below finds a finished
    // sign-in for the same server.
    StoreVisitorSignIn(profile, server.Address());
    auto run = Transcribe({"--profile", profile.string(), "--backend", server.Address(), "--engine", "offline",
                           "--pair", "en-US,es-ES", wav.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    auto stored = platform::text::OrderedJson::parse(platform::store::ReadFile(profile / "data" / "TranslationRecord").value());
    std::string audio = stored[0]["AudioFile"];
    std::string file = stored[0]["File"];
    auto rows = server.Query("SELECT audio_file, content_file, type FROM records");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(".mp3"), std::string::npos) << rows[0];
    // The columns of a row are joined with '|', so the text after the last one is the type, as in
    // "a.mp3|b|1".
    EXPECT_EQ(rows[0].substr(rows[0].rfind('|') + 1), "1");
    EXPECT_EQ(server.Query("SELECT id FROM uploads").size(), 2u) << "the message list and the recording";
}

// A copy of a WAV file whose header claims another sample rate (and the matching byte rate).
fs::path WithSampleRate(const fs::path& wav, std::uint32_t rate, const fs::path& out) {
    auto bytes = platform::store::ReadFile(wav).value();
    // Two bytes per sample and one channel, as WriteWav writes them. For 600 Hz this is 1200 bytes
    // per second.
    std::uint32_t byteRate = rate * 2;
    for (int i = 0; i < 4; ++i) {
        // In the header WriteWav produces, the sample rate is at bytes 24 to 27 and the byte rate
        // at 28 to 31, lowest byte first. 600 is 0x258 and becomes 58 02 00 00; the samples stay
        // as they are.
        bytes[std::size_t(24 + i)] = char((rate >> (8 * i)) & 0xff);
        bytes[std::size_t(28 + i)] = char((byteRate >> (8 * i)) & 0xff);
    }
    platform::store::WriteFileAtomic(out, bytes);
    return out;
}

TEST_F(TranscribeTest, BadInputEndsWithAOneLineReason) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before a run
    // reads it.
    std::ofstream(dir / "text.wav") << "not a recording";
    // A rate of 1 once asked for gigabytes and aborted; a few hundred took minutes to resample.
    auto rate1 = WithSampleRate(wav, 1, dir / "rate1.wav");
    auto rate600 = WithSampleRate(wav, 600, dir / "rate600.wav");
    struct Case {
        std::vector<std::string> args;
        std::string reason; // a part of the one line that says what is wrong
    } cases[] = {
        {{"--pair", "en-US,es-ES", (dir / "nope.wav").string()}, "nope.wav"},
        {{"--pair", "en-US,es-ES", (dir / "text.wav").string()}, "text.wav"},
        {{"--pair", "en-US,xx-XX", wav.string()}, "xx-XX"},
        {{"--pair", "en-US,en-US", wav.string()}, "two different languages"},
        {{"--pair", "en-US,es-ES", rate1.string()}, "sample rate of 1 Hz"},
        {{"--pair", "en-US,es-ES", rate600.string()}, "sample rate of 600 Hz"},
    };
    // The cases share one profile, so the check at the end of the test covers what any of them may
    // have saved.
    for (auto& c : cases) {
        std::vector<std::string> args{"--profile", profile.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = Transcribe(args);
        EXPECT_NE(run.exitCode, 0) << c.reason;
        // The size is asserted because the message is read by index next. A second message would
        // fail here as well.
        ASSERT_EQ(run.messages.size(), 1u) << c.reason;
        EXPECT_NE(run.messages[0].find(c.reason), std::string::npos) << run.messages[0];
    }
    // No backend answers and the configuration gives no fallback region: the mode cannot start.
    auto config = dir / "empty.conf";
    // Both domains point to port 9 of this machine, where no backend is expected to answer, and
    // the file names no fallback region.
    std::ofstream(config) << R"({"scheme":"http://","domains":["127.0.0.1:9","127.0.0.1:9"],"signText":"x"})";
    auto noConfig = Transcribe({"--profile", profile.string(), "--config", config.string(), "--pair", "en-US,es-ES",
                                wav.string()});
    EXPECT_NE(noConfig.exitCode, 0);
    ASSERT_EQ(noConfig.messages.size(), 1u);
    EXPECT_NE(noConfig.messages[0].find("no speech service region"), std::string::npos) << noConfig.messages[0];
    // Passes when there is no records list or when it is an empty one. The file is read only if it
    // exists, because && stops at the first false part.
    EXPECT_FALSE(fs::exists(profile / "data" / "TranslationRecord") &&
                 platform::store::ReadFile(profile / "data" / "TranslationRecord").value() != "[]");
}

TEST_F(TranscribeTest, SpeakReadsTheTranslationToTheEndBeforeClosing) {
    // With --speaker none nothing needs a sound device; the test follows the speech through the
    // log instead.
    auto run = Transcribe({"--profile", profile.string(), "--engine", "offline", "--speak", "--speaker", "none",
                           "--pair", "en-US,es-ES", wav.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // The spoken translation of the final went through synthesis and into the player
    // (well over a second of 16 kHz audio), before the session was closed.
    auto log = platform::store::ReadFile(profile / "parlivo.log").value();
    std::regex block(R"(OnSynthesizingAudio resampleData=(\d+))");
    // The log may hold several synthesis entries. The longest one is used, so a short or empty
    // block does not decide the result.
    std::size_t longest = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), block), end; it != end; ++it) {
        longest = std::max<std::size_t>(longest, std::stoul((*it)[1]));
    }
    EXPECT_GT(longest, 16000u);
    // This search cannot hit a different entry by matching the front of its number: a number with
    // more digits would be larger than the longest.
    EXPECT_LT(log.find("OnSynthesizingAudio resampleData=" + std::to_string(longest)), log.find("==CloseCurrentTranslate"));
    EXPECT_EQ(log.find("read-aloud cut short"), std::string::npos);
}

// The stored sign-in is confirmed more slowly than the file takes: the record still waits
// for it and goes into the upload queue.
TEST_F(TranscribeTest, ASlowSignInConfirmationStillQueuesTheUpload) {
    test::DevServerProcess server(dir / "server");
    StoreVisitorSignIn(profile, server.Address());
    std::string backend = server.Address();
    // The handler keeps its own copy of the address and passes each request on to the real server.
    test::FaultServer slow([backend](const test::RecordedRequest& request) {
        auto reply = Forward(backend, request);
        // The real server has already handled the request; only its answer is held back, by 3
        // seconds. Requests to other paths are answered without delay.
        if (request.path.find("/auth/token") != std::string::npos) reply.delayMs = 3000;
        return reply;
    });
    // The program gets the address of the slow server, while the checks below read the database of
    // the real one behind it.
    auto run = Transcribe({"--profile", profile.string(), "--backend", slow.Address(), "--engine", "offline",
                           "--pair", "en-US,es-ES", wav.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    // The text after << is evaluated only when the check fails, and then there is a first message
    // to show.
    EXPECT_TRUE(run.messages.empty()) << run.messages.front();
    EXPECT_EQ(server.Query("SELECT id FROM records").size(), 1u) << "the record reached the account";
    EXPECT_EQ(server.Query("SELECT id FROM uploads").size(), 2u);
}

// The scripted engine drives the same session: every final of the script is one line, in
// order, and one message of the saved list.
TEST_F(TranscribeTest, AScriptedSessionPrintsEveryFinalOfItsScript) {
    auto quiet = dir / "quiet.wav";
    // Seven seconds, 112000 samples. The scripted finals come within the first six, so the session
    // lasts long enough to print them all.
    std::vector<short> silence(16000 * 7, 0);
    WriteWav(quiet, silence.data(), silence.size());
    auto script = test::Fixture("speech/bilingual-demo.json").string();
    auto run = Transcribe({"--profile", profile.string(), "--engine", "scripted", "--script", script, "--pair",
                           "zh-CN,en-US", quiet.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "你好。\tHello.\nHow are you?\t你好吗？\n123\t123\n");
    auto stored = platform::text::OrderedJson::parse(platform::store::ReadFile(profile / "data" / "TranslationRecord").value());
    ASSERT_EQ(stored.size(), 1u);
    std::string file = stored[0]["File"];
    auto messages = platform::text::OrderedJson::parse(platform::store::ReadFile(profile / "data" / file).value());
    auto records = platform::text::OrderedJson::parse(messages["records"].get<std::string>());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["Source"], "How are you?");
    // Speech in the second language of the pair is translated into the first, so the direction
    // here is the reverse of the --pair order.
    EXPECT_EQ(records[1]["SourceLanguage"], "en-US");
    EXPECT_EQ(records[1]["TranslateLanguage"], "zh-CN");

    auto broken = dir / "broken.json";
    // Valid JSON, but with a number where the list of utterances belongs. This checks the script's
    // content rather than its syntax.
    std::ofstream(broken) << R"({"utterances": 3})";
    // A separate profile keeps this run away from the record saved above.
    auto bad = Transcribe({"--profile", (dir / "p2").string(), "--engine", "scripted", "--script", broken.string(),
                           "--pair", "zh-CN,en-US", quiet.string()});
    EXPECT_NE(bad.exitCode, 0);
    ASSERT_EQ(bad.messages.size(), 1u);
    EXPECT_NE(bad.messages[0].find("utterances"), std::string::npos) << bad.messages[0];
}

// The cloud engine drives the same session against the loopback stand-in of the service,
// reached through the configuration's fallback key and region and its speech endpoint.
TEST_F(TranscribeTest, ACloudSessionPrintsTheServiceResults) {
    auto quiet = dir / "quiet.wav";
    std::vector<short> silence(16000 * 2, 0);
    WriteWav(quiet, silence.data(), silence.size());
    const std::string key = "00112233445566778899aabbccddeeff";
    // The raw string is closed and reopened around the key. The two utterances take 600 ms each,
    // 1.2 s together, and fit into the 2 s recording. Each one carries translations into both
    // languages, and the output must show the one that was not spoken.
    test::CloudSpeechStandIn standIn(platform::text::Json::parse(R"({"key": ")" + key + R"(", "turns": [{"utterances": [
        {"audioMs": 600, "language": "en-US", "text": "Good night.", "translations": {"de": "Gute Nacht.", "en": "Good night."}},
        {"audioMs": 600, "language": "de-DE", "text": "Danke.", "translations": {"de": "Danke.", "en": "Thank you."}}]}]})"));
    // Starts from the project's own configuration file and replaces just the speech settings, so
    // the rest is what the app normally reads.
    auto config = platform::text::Json::parse(platform::store::ReadFile(fs::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf").value());
    config["fallbackSpeechKey"] = key;
    config["fallbackSpeechRegion"] = "westeurope";
    config["speech"] = {{"endpoint", standIn.Endpoint()}};
    auto conf = dir / "cloud.conf";
    std::ofstream(conf) << config.dump();
    auto run = Transcribe({"--config", conf.string(), "--profile", profile.string(), "--pair", "en-US,de-DE", quiet.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "Good night.\tGute Nacht.\nDanke.\tThank you.\n");
    EXPECT_EQ(standIn.Problems(), std::vector<std::string>{});
}

namespace {

// A recording of silence `seconds` long, for the scripted engine.
fs::path Silence(const fs::path& wav, int seconds) {
    std::vector<short> silence(std::size_t(16000) * std::size_t(seconds), 0);
    WriteWav(wav, silence.data(), silence.size());
    return wav;
}

// A missing list counts as an empty one, so this can be called on a profile where nothing has been
// saved yet.
platform::text::OrderedJson Records(const fs::path& profile) {
    auto text = platform::store::ReadFile(profile / "data" / "TranslationRecord");
    return text ? platform::text::OrderedJson::parse(*text) : platform::text::OrderedJson::array();
}

std::vector<std::string> FolderNames(const fs::path& folder) {
    std::vector<std::string> names;
    // With an error code a missing folder gives no names instead of an exception, so an empty
    // result can also mean that the folder is not there.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting gives the same list for the same files.
    std::sort(names.begin(), names.end());
    return names;
}

// Starts `parlivo transcribe` and kills it (SIGKILL) once it has printed `lines` lines.
// Returns the lines it printed.
std::string KillAfterLines(const std::vector<std::string>& args, int lines) {
    // fork and exec are used here instead of popen because the kill needs the process id of the
    // program itself, not of a shell.
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // The log is dropped, so the pipe carries just the printed lines.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(out[0]);
        std::string bin = std::string(PARLIVO_TEST_BUILD_DIR) + "/bin/parlivo";
        std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("transcribe")};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv needs the closing null. It returns only on failure, and _exit(127) then ends the
        // child without running the exit handlers of the copied test process.
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char c;
    int seen = 0;
    // Reads byte by byte so that it stops right after the wanted line end. The parent has closed
    // its own writing end, so a program that ends early gives end of file here and not an endless
    // wait.
    while (seen < lines && ::read(out[0], &c, 1) == 1) {
        text += c;
        if (c == '\n') ++seen;
    }
    ::kill(pid, SIGKILL);
    // Waiting makes sure that the killed process is gone before the caller looks at the profile or
    // starts another run on it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    // False when the program had already exited by itself, in which case the test would not have
    // interrupted a session.
    EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed: " << text;
    return text;
}

} // namespace

// A damaged records list used to make the run hang, printing nothing.
TEST_F(TranscribeTest, ADamagedRecordsListIsKeptAsideAndTheRunGoesOn) {
    // The profile does not exist yet, so its folder is made by hand for the damaged list.
    fs::create_directories(profile / "data");
    const std::string damaged = R"([{"Name":null,"Type":1,"AudioFile":"a.mp3","StartTi)";
    platform::store::WriteFileAtomic(profile / "data" / "TranslationRecord", damaged);
    auto script = test::Fixture("speech/bilingual-demo.json").string();
    auto run = Transcribe({"--profile", profile.string(), "--engine", "scripted", "--script", script, "--pair",
                           "zh-CN,en-US", Silence(dir / "quiet.wav", 7).string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_NE(run.messages[0].find((profile / "data" / "TranslationRecord").string()), std::string::npos)
        << run.messages[0];
    // The set-aside copy must hold the same bytes as the damaged list, with nothing repaired or
    // cut.
    EXPECT_EQ(platform::store::ReadFile(profile / "data" / "TranslationRecord.unreadable"), damaged);
    EXPECT_EQ(Records(profile).size(), 1u) << "the run's own record is saved";
}

// Two runs on one profile used to rewrite each other's records list.
TEST_F(TranscribeTest, ASecondRunOnAProfileInUseSaysSoAndStops) {
    // This process keeps the profile open while the program tries to use it.
    auto held = platform::store::Profile::Open(profile);
    auto run = Transcribe({"--profile", profile.string(), "--engine", "offline", "--pair", "en-US,es-ES", wav.string()});
    EXPECT_EQ(run.exitCode, 3);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_NE(run.messages[0].find("the profile " + profile.string() + " is in use"), std::string::npos)
        << run.messages[0];
    // Releases the profile; otherwise the runs below would all end with status 3 as well.
    held.reset();

    // Runs started together: each either saves its record or says the profile is taken.
    auto script = test::Fixture("speech/bilingual-demo.json").string();
    auto quiet = Silence(dir / "quiet.wav", 7).string();
    // Inside a test, plain Run would find a private member of testing::Test, so the struct is
    // named with a leading ::.
    std::vector<std::future<::Run>> runs;
    for (int i = 0; i < 4; ++i) {
        // launch::async starts each run in a thread of its own right away. The captured strings
        // are declared before the futures and so outlive them.
        runs.push_back(std::async(std::launch::async, [&] {
            return Transcribe({"--profile", profile.string(), "--engine", "scripted", "--script", script, "--pair",
                               "zh-CN,en-US", quiet});
        }));
    }
    std::size_t saved = 0;
    for (auto& f : runs) {
        auto r = f.get();
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.exitCode;
        if (r.exitCode == 0) ++saved;
    }
    EXPECT_GE(saved, 1u);
    // The refused run above saved nothing, so the count starts at zero. If two runs end with 0 and
    // two with 3, the list must hold exactly two records.
    EXPECT_EQ(Records(profile).size(), saved) << "no run lost another's record";
}

// A run killed mid-session used to leave no record, only a .part file.
TEST_F(TranscribeTest, AKilledSessionIsRecoveredAtTheNextStart) {
    auto script = test::Fixture("speech/bilingual-demo.json").string();
    // The script's three finals come in the first 6 s; the session then runs on.
    auto longQuiet = Silence(dir / "long.wav", 900).string();
    // The 900-second recording keeps the session going after the third line, so the kill reaches
    // it before it could finish.
    auto printed = KillAfterLines({"--profile", profile.string(), "--engine", "scripted", "--script", script,
                                   "--pair", "zh-CN,en-US", longQuiet},
                                  3);
    ASSERT_EQ(printed, "你好。\tHello.\nHow are you?\t你好吗？\n123\t123\n");
    EXPECT_TRUE(Records(profile).empty()) << "nothing was saved before the kill";
    // The killed session leaves its files here, and the next start recovers the record from them.
    auto left = FolderNames(profile / "recording");
    ASSERT_EQ(left.size(), 2u) << "the journal and the recording spool";

    // This run does two things: it recovers the interrupted session, then saves a record of its
    // own. That is why two records are expected, the recovered one first.
    auto next = Transcribe({"--profile", profile.string(), "--engine", "scripted", "--script", script, "--pair",
                            "zh-CN,en-US", Silence(dir / "quiet.wav", 7).string()});
    ASSERT_EQ(next.exitCode, 0) << next.out;
    ASSERT_FALSE(next.messages.empty());
    EXPECT_NE(next.messages[0].find("recovered the interrupted session"), std::string::npos) << next.messages[0];
    auto records = Records(profile);
    ASSERT_EQ(records.size(), 2u) << records.dump();
    auto& recovered = records[0];
    std::string id = recovered["File"];
    EXPECT_EQ(recovered["Name"], id + " (recovered)");
    EXPECT_NE(recovered["EndTime"], 0);
    auto messages = platform::text::OrderedJson::parse(platform::store::ReadFile(profile / "data" / id).value());
    auto lines = platform::text::OrderedJson::parse(messages["records"].get<std::string>());
    ASSERT_EQ(lines.size(), 3u) << "every final utterance";
    EXPECT_EQ(lines[2]["Source"], "123");
    std::string audio = recovered["AudioFile"];
    auto decoded = platform::audio::DecodeMp3(profile / "data" / audio);
    ASSERT_TRUE(decoded) << decoded.error;
    // 80000 samples are 5 seconds. The kill came after the third final, within about the first 6
    // seconds of the script.
    EXPECT_GT(decoded.audio->samples.size(), 16000u * 5) << "the recording up to the kill";
    // Recovery also clears the folder, so a later start finds nothing to recover a second time.
    EXPECT_TRUE(FolderNames(profile / "recording").empty());
    EXPECT_NE(records[1]["File"], id);
}

namespace {

// Runs the app without a page for two seconds; the lines of standard error addressed to
// the user ("parlivo: ...").
::Run StartApp(const fs::path& profile) {
    std::string command = "timeout -k 5 120 " + std::string(PARLIVO_TEST_BUILD_DIR) +
                          "/bin/parlivo --headless --no-browser --quit-after 2 --profile '" + profile.string() + "'";
    // The file lies beside the profile and carries its name, for example case-3-app-err for
    // case-3. Runs at the same time do not share it, and the profile gets no extra file.
    auto errors = profile.parent_path() / (profile.filename().string() + "-app-err");
    command += " >/dev/null 2>'" + errors.string() + "'";
    ::Run run;
    int status = std::system(command.c_str());
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errors);
    for (std::string line; std::getline(in, line);) {
        // The prefix is 9 characters long and does not match messages that start with "parlivo
        // transcribe: ".
        if (line.rfind("parlivo: ", 0) == 0) run.messages.push_back(line.substr(9));
    }
    return run;
}

std::string SettingsValue(const fs::path& profile, const std::string& key) {
    platform::store::SettingsStore store(profile / "settings.sqlite");
    // "(none)" stands for a key without a value, so a test can tell it from a stored text.
    return store.GetString(key, "(none)");
}

} // namespace

// Every file of a profile, damaged each way: both programs start, say once which file it
// was, keep it aside and lose nothing else.
TEST_F(TranscribeTest, EveryDamagedProfileFileIsKeptAsideNamedOnceAndNothingElseIsLost) {
    auto script = test::Fixture("speech/bilingual-demo.json").string();
    auto quiet = Silence(dir / "quiet.wav", 7).string();
    auto transcribe = [&](const fs::path& p) {
        return Transcribe({"--profile", p.string(), "--engine", "scripted", "--script", script, "--pair",
                           "zh-CN,en-US", quiet});
    };
    // The profile before the damage: one saved record with its message list and recording,
    // a language choice in the settings store.
    auto base = dir / "base";
    ASSERT_EQ(transcribe(base).exitCode, 0);
    {
        // The inner block closes the store before its file is read and copied below.
        platform::store::SettingsStore settings(base / "settings.sqlite");
        settings.SetString("firstLanguage", "Japanese");
    }
    auto baseRecords = Records(base);
    ASSERT_EQ(baseRecords.size(), 1u);
    const std::string id = baseRecords[0]["File"];
    const std::string audio = baseRecords[0]["AudioFile"];
    const std::string list = platform::store::ReadFile(base / "data" / id).value();
    const std::string records = platform::store::ReadFile(base / "data" / "TranslationRecord").value();
    const std::string settings = platform::store::ReadFile(base / "settings.sqlite").value();
    // The text contains a zero byte, so its length is given: 4 + 9 + 2 = 15. Without it the string
    // would end at the first byte.
    const std::string random = std::string("\x00\xff\x13\x9a garbage \xfe\x7f", 15) + std::string(3000, '\xa5');

    // Describes one thing to damage. Either path or key is filled, and the code tells a file from
    // a settings value by whether key is empty.
    struct File {
        const char* what;
        std::string path;             // in the profile; empty for a value of the settings store
        std::string key;              // the settings key, for a value
        std::string truncated;        // a whole file cut short
        std::string wrongShape;       // valid JSON, not what the file holds
    };
    // Several of these files are not in the base profile; the damage creates them.
    const File files[] = {
        {"records list", "data/TranslationRecord", "", records.substr(0, records.size() / 2), R"({"records":[]})"},
        {"phone records", "data/PhoneRecord", "", R"([{"Type":2,"Area":"+86","Num)", R"({"Type":2})"},
        {"message list", "data/" + id, "", list.substr(0, list.size() / 2), "[1,2,3]"},
        {"upload queue", "data/UploadHistory_0123456789abcdef", "", R"({"Data":[{"ItemId":"x","recordDa)",
         "[1,2]"},
        {"session journal", "recording/20250101000000.journal", "", R"({"Record":{"Name":null,"Type":1,"Au)",
         "{\"Message\":{\"Source\":\"x\"}}\n"},
        {"settings store", "settings.sqlite", "", settings.substr(0, settings.size() / 2),
         R"({"firstLanguage":"Japanese"})"},
        {"stored sign-in", "", "_login_data_key_", R"({"access_token":"abc","us)", "[1,2,3]"},
        {"user progress", "", "UserProgress", R"({"a":)", "[1]"},
    };
    // One way to damage a file: a function that makes the new content from the File entry.
    struct Damage {
        const char* what;
        std::function<std::string(const File&)> bytes;
    };
    const Damage damages[] = {
        {"empty", [](const File&) { return std::string(); }},
        {"truncated", [](const File& f) { return f.truncated; }},
        {"random bytes", [&](const File&) { return random; }},
        {"wrong shape", [](const File& f) { return f.wrongShape; }},
    };

    // One profile with one damage. The pointers refer to the two arrays above, which outlive the
    // cases, and bytes is kept to compare with the set-aside copy.
    struct Case {
        const File* file;
        const Damage* damage;
        fs::path profile;
        std::string bytes;
    };
    // Six files with four damages each and two settings values with two each make 28 cases, in
    // folders case-0 to case-27.
    std::vector<Case> cases;
    for (auto& f : files) {
        for (auto& d : damages) {
            // A text value holds text, and an empty one is no value.
            if (!f.key.empty() && (std::string(d.what) == "random bytes" || std::string(d.what) == "empty")) continue;
            Case c{&f, &d, dir / ("case-" + std::to_string(cases.size())), d.bytes(f)};
            // Each case gets a full copy of the intact profile, so the one damage is its only
            // difference.
            fs::copy(base, c.profile, fs::copy_options::recursive);
            if (f.key.empty()) {
                fs::create_directories((c.profile / f.path).parent_path());
                platform::store::WriteFileAtomic(c.profile / f.path, c.bytes);
            } else {
                // Closed at the end of this block, before a program opens the same database.
                platform::store::SettingsStore store(c.profile / "settings.sqlite");
                store.SetString(f.key, c.bytes);
            }
            cases.push_back(std::move(c));
        }
    }

    // Runs the program on every case (a few at a time) and checks each.
    auto check = [&](const char* program, const std::function<::Run(const fs::path&)>& start) {
        for (std::size_t at = 0; at < cases.size(); at += 4) {
            std::vector<std::future<::Run>> batch;
            // The limit guards the last group when the number of cases is not a multiple of four.
            for (std::size_t i = at; i < std::min(cases.size(), at + 4); ++i) {
                batch.push_back(std::async(std::launch::async, start, cases[i].profile));
            }
            for (std::size_t i = at; i < std::min(cases.size(), at + 4); ++i) {
                auto& c = cases[i];
                auto run = batch[i - at].get();
                SCOPED_TRACE(std::string(program) + ": " + c.file->what + ", " + c.damage->what);
                EXPECT_EQ(run.exitCode, 0);
                bool value = !c.file->key.empty();
                std::string named = value ? c.file->key : (c.profile / c.file->path).string();
                int naming = 0;
                // Adds 1 for each message that has both the name and "cannot be read", so naming
                // counts messages, not just whether there is one.
                for (auto& m : run.messages) naming += m.find(named) != std::string::npos && m.find("cannot be read") != std::string::npos;
                // The first pass must name the damage once. The second pass works on the same
                // profiles, where the damage is already set aside, so it must name nothing.
                EXPECT_EQ(naming, std::string(program) == "transcribe" ? 1 : 0)
                    << (run.messages.empty() ? "(no message)" : run.messages[0]);
                if (std::string(program) != "transcribe") continue;
                // Kept aside as it was.
                if (value) {
                    EXPECT_EQ(SettingsValue(c.profile, c.file->key + ".unreadable"), c.bytes);
                    EXPECT_EQ(SettingsValue(c.profile, c.file->key), "(none)");
                } else {
                    EXPECT_EQ(platform::store::ReadFile(c.profile / (c.file->path + ".unreadable")), c.bytes);
                }
                // Nothing else is lost: the saved record, its message list, its recording,
                // the settings; and this run's own record is saved.
                auto after = Records(c.profile);
                // A damaged list is put aside with its old record, which leaves just this run's
                // own. Otherwise the old record stays first and the new one follows.
                bool recordsDamaged = c.file->path == "data/TranslationRecord";
                EXPECT_EQ(after.size(), recordsDamaged ? 1u : 2u) << after.dump();
                if (!recordsDamaged) {
                    EXPECT_EQ(after[0]["File"], id);
                }
                // The damaged item itself is left out of these checks, since its content was
                // replaced on purpose.
                if (c.file->path != "data/" + id) {
                    EXPECT_EQ(platform::store::ReadFile(c.profile / "data" / id), list);
                }
                EXPECT_TRUE(fs::exists(c.profile / "data" / audio));
                if (c.file->path != "settings.sqlite") {
                    EXPECT_EQ(SettingsValue(c.profile, "firstLanguage"), "Japanese");
                }
            }
        }
    };
    // Has to run before the app, because it is this pass that sets the damage aside.
    check("transcribe", transcribe);
    // The app on the same profiles, once the damage is set aside: it starts, and says no more.
    check("app", StartApp);
    // The app on fresh damage of each file: it starts and names it once too.
    for (auto& c : cases) {
        // One damage for each file is enough here, so the app starts on eight fresh copies instead
        // of 28.
        if (std::string(c.damage->what) != "wrong shape") continue;
        auto fresh = c.profile.string() + "-app";
        fs::copy(base, fresh, fs::copy_options::recursive);
        if (c.file->key.empty()) {
            fs::create_directories((fs::path(fresh) / c.file->path).parent_path());
            platform::store::WriteFileAtomic(fs::path(fresh) / c.file->path, c.bytes);
        } else {
            platform::store::SettingsStore store(fs::path(fresh) / "settings.sqlite");
            store.SetString(c.file->key, c.bytes);
        }
        // By now the settings store opened above is closed. StartApp waits for the app to end, so
        // its messages are complete when they are counted.
        auto run = StartApp(fresh);
        SCOPED_TRACE(std::string("app: ") + c.file->what);
        EXPECT_EQ(run.exitCode, 0);
        std::string named = c.file->key.empty() ? (fs::path(fresh) / c.file->path).string() : c.file->key;
        int naming = 0;
        for (auto& m : run.messages) naming += m.find(named) != std::string::npos;
        EXPECT_EQ(naming, 1) << (run.messages.empty() ? "(no message)" : run.messages[0]);
    }
}
