// A signed-in session end to end against parlivo-devserver with distinctive secrets: the
// signing text, the chat token, the speech key, the phone code and the access token must
// not appear in any log, any profile file but the settings store, or any file of the
// server but its database.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

#include "TestServers.h"
#include "app/GameManager.h"
#include "platform/http/HttpClient.h"
#include "platform/store/Files.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/TokenKeyring.h"
#include "support/Answered.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

// Each value is unusual on purpose: the check is a plain substring search, so a short or common
// word here could be found in a log by coincidence and fail the test for no reason.
const std::string kSignText = "SignText-q7ZrW2";
const std::string kChatToken = "ChatToken-Xk4Pm9";
const std::string kSpeechKey = "SpeechKey-Vb8Ht3";
// A distinctive spoken sentence, its partial and its translation: what was said is never
// in a log either.
const std::string kSaid = "Seventeen quokkas juggle marmalade jars";
// This is the opening of kSaid, so a log line holding the whole sentence trips this search as
// well; it is searched for by itself to catch a line that held just the interim text.
const std::string kSaidPartial = "Seventeen quokkas juggle";
const std::string kSaidTranslated = "Diecisiete quokkas hacen malabares con tarros";

// Tells SQLite files by their content and SQLite's side files by their name, because a write-ahead
// log, shared-memory file or journal does not begin with the database header. The name has to be
// longer than the suffix, so a file called just "-wal" is not matched.
bool IsDatabase(const std::filesystem::path& file) {
    auto name = file.filename().string();
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        if (name.size() > std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
            return true;
    // A file that cannot be read, or is shorter than the header, leaves zeros in head and fails
    // the comparison. It then counts as text and is searched, so a doubtful file is looked into
    // instead of skipped.
    std::ifstream in(file, std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    // The header is 15 visible characters followed by a zero byte. Taking 15 keeps that zero out
    // of the string, which would otherwise never equal the literal.
    return std::string(head, 15) == "SQLite format 3";
}

// The files under root (a file or a folder) that are not a database, with their text.
std::vector<std::pair<std::string, std::string>> TextsUnder(const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    // A root that is itself a file is returned without the database test; the callers use this for
    // the server's log.
    if (std::filesystem::is_regular_file(root, ec)) {
        out.emplace_back(root.string(), platform::store::ReadFile(root).value_or(""));
        return out;
    }
    // With ec given, a root that does not exist yields an empty walk and no exception. Callers
    // therefore have to check that they got some texts, or a wrong path would pass as "nothing
    // found".
    for (auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file() || IsDatabase(e.path())) continue;
        // An unreadable file still gets an entry, with empty text, so it counts towards the number
        // of texts although nothing can be found in it.
        out.emplace_back(e.path().string(), platform::store::ReadFile(e.path()).value_or(""));
    }
    return out;
}

} // namespace

// The secrets are planted in the environment, the server's configuration and the client's
// configuration, then a session is run that uses them. Afterwards the logs and files are collected
// as pairs of place and text, and each text is searched for each secret. Positive checks along the
// way show that the secrets really were in use.
TEST(NoSecretInLogs, ASignedInSessionLeavesNoSecretInLogsOrFiles) {
    TempDir dir;
    // The variables are set before the server process is started, since a child sees the
    // environment as it was at its start.
    setenv("PARLIVO_SIGN_TEXT", kSignText.c_str(), 1);
    setenv("PARLIVO_CHAT_TOKEN", kChatToken.c_str(), 1);
    setenv("PARLIVO_SPEECH_KEY", kSpeechKey.c_str(), 1);
    // The server's own speech key is the one config/get hands out.
    auto conf = platform::text::OrderedJson::parse(
        platform::store::ReadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf").value());
    conf["devserver"]["speechKey"] = kSpeechKey;
    // The changed configuration goes to the temporary folder, and the server is started with that
    // copy, so the one in the source tree stays as it is.
    platform::store::WriteFileAtomic(dir / "parlivo.conf", conf.dump(2));

    // The list grows during the session: the access token joins once the sign-in has answered, and
    // the phone code joins before the search.
    std::vector<std::string> secrets{kSignText, kChatToken, kSpeechKey};
    {
        // The keyring choice, GameManager's sign-in and the HttpUtils copy outlive a single test,
        // so what an earlier test left behind is cleared before this session begins.
        services::TokenKeyring::UseNoneForTests();
        app::GameManager::Instance().ResetSignInForTests();
        services::HttpUtils::SetLoginData(std::nullopt);
        PlayerFixture f;
        // Capturing starts ahead of the server and the first request, so lines from the sign-in
        // itself are part of what is searched.
        LogCapture log;
        DevServerProcess server(dir / "devserver", dir / "parlivo.conf");
        auto config = ConfigAt(server.Address(), kSignText);
        config.chatToken = kChatToken;
        config.fallbackSpeechKey = kSpeechKey;
        services::BackendConfig::SetCurrent(config);
        services::HttpRequest::Init();

        // Phone-code sign-in.
        const std::string phone = "1 5550177";
        auto sent = Await(f.Player(), services::HttpRequest::SendCode(phone));
        ASSERT_TRUE(sent && sent->data && sent->data->success);
        std::string code = server.LastCode(phone);
        ASSERT_EQ(code.size(), 6u);
        auto login = Await(f.Player(), services::HttpRequest::PhoneLogin(phone, code));
        ASSERT_TRUE(login && login->data);
        // The sign-in is handed to GameManager, written to the settings store, and given to
        // HttpUtils, whose copy signs the requests below. The token has then passed through each
        // of these before the search.
        app::GameManager::Instance().SetLoginData(*login->data);
        app::GameManager::Instance().SaveLoginData();
        services::HttpUtils::SetLoginData(*login->data);
        std::string token = login->data->access_token.value_or("");
        // An empty token would be "found" at position 0 of any text, and a very short one might
        // match by chance, so the length is settled before the token becomes a search term.
        ASSERT_GE(token.size(), 8u);
        secrets.push_back(token);

        // The speech configuration, a recorded session uploaded, a chat request.
        auto online = Await(f.Player(), services::HttpRequest::GetOnlineParam("pn", "1"));
        ASSERT_TRUE(Answered(online));
        // Shows that the speech key did travel from server to client; without this, its absence
        // from the logs would prove nothing.
        EXPECT_EQ(online->data->key.value_or(""), kSpeechKey);
        // If the fixture recording cannot be read, 32000 filler bytes are uploaded instead, so the
        // upload step still takes place.
        auto wav = platform::store::ReadFile(Fixture("audio/goforward.wav")).value_or(std::string(32000, 'x'));
        auto urls = Await(f.Player(), services::HttpRequest::UploadFileAsync({{"session_audio.mp3", wav},
                                                                               {"session_text.json", "{\"t\":\"hello\"}"}}));
        ASSERT_TRUE(Answered(urls));
        EXPECT_EQ(urls->data->size(), 2u);
        services::ChatMessage message;
        message.role = "user";
        message.content = "Summarise: " + kSaid;
        auto chat = Await(f.Player(), services::HttpRequest::GetChatGPT({message}), 20);
        EXPECT_TRUE(Answered(chat)) << "the chat answered";
        // Requests still running could log more when they finish, so the logs are read after the
        // client has gone idle.
        RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);

        secrets.push_back(code);
        std::vector<std::pair<std::string, std::string>> texts;
        std::string inProcess;
        // The newline between lines keeps the end of one and the start of the next from joining
        // into a secret that no line held.
        for (auto& line : log.Lines()) inProcess += line + "\n";
        texts.emplace_back("the app's log", inProcess);
        for (auto& t : TextsUnder(server.LogFile())) texts.push_back(t);
        for (auto& t : TextsUnder(server.DataDir())) {
            // The outbox stands in for the text message that carries the code to the phone.
            if (std::filesystem::path(t.first).filename() != "outbox.txt") texts.push_back(t);
        }
        for (auto& t : TextsUnder(f.Dir() / "profile")) texts.push_back(t); // the settings store is a database
        // The app's log and the server's log make two at the most, so a third text means that the
        // data folder or the profile was really walked.
        EXPECT_GT(texts.size(), 2u);
        EXPECT_NE(server.LogText().find("/api/auth/cellphone/token"), std::string::npos) << "the server logged the session";
        for (auto& [where, text] : texts) {
            // The spoken sentence is looked for in the two logs, whereas the secrets are looked
            // for in every collected text.
            if (where == "the app's log" || where == server.LogFile().string()) {
                EXPECT_EQ(text.find(kSaid), std::string::npos) << "what was said, in " << where;
            }
            for (auto& secret : secrets) {
                // The phone code is six digits: look for it only where it would be labelled.
                if (secret == code) {
                    // Six bare digits can turn up inside a port, a time or an id. With the code
                    // 482913, the text "code=482913" is a hit while "1482913077" is not.
                    EXPECT_EQ(text.find("code " + code), std::string::npos) << where;
                    EXPECT_EQ(text.find("code=" + code), std::string::npos) << where;
                    EXPECT_EQ(text.find("\"" + code + "\""), std::string::npos) << where;
                    EXPECT_EQ(text.find(": " + code), std::string::npos) << where;
                } else {
                    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
                }
            }
        }
        // Cleared while the fixture is still alive, so later tests in the same process start
        // signed out. The server and the fixture end with this block, before the environment
        // variables are removed.
        app::GameManager::Instance().ResetSignInForTests();
        services::HttpUtils::SetLoginData(std::nullopt);
    }
    unsetenv("PARLIVO_SIGN_TEXT");
    unsetenv("PARLIVO_CHAT_TOKEN");
    unsetenv("PARLIVO_SPEECH_KEY");
}

namespace {

// 16 kHz mono 16-bit silence, for the scripted engine.
void WriteSilence(const std::filesystem::path& wav, int seconds) {
    // Two bytes per sample at 16000 samples a second: 3 seconds give 96000 bytes. The count must
    // not be negative, as it would wrap to a huge unsigned size.
    std::uint32_t data = 16000u * 2 * seconds;
    std::string out = "RIFF";
    // WAV numbers are little-endian, so the lowest byte is written first, whatever the byte order
    // of the machine.
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) out += char((v >> (8 * i)) & 0xff); };
    // The RIFF size leaves out its own 8-byte head: 36 bytes of remaining header plus the samples,
    // 96036 for 3 seconds.
    u32(36 + data);
    out += "WAVEfmt ";
    // In order: a 16-byte format block, PCM, one channel, 16000 samples a second, 32000 bytes a
    // second (16000 x 2), 2 bytes per frame, 16 bits per sample. The byte rate and frame size must
    // agree with the other values.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    out += "data";
    u32(data);
    // Zero is the resting level of signed 16-bit samples, so zero bytes are silence.
    out.append(data, '\0');
    platform::store::WriteFileAtomic(wav, out);
}

// The exit code stays -1 when the program did not end by itself, for example when a signal ended
// it.
struct AppRun {
    int exitCode = -1;
    std::string out, err;
};

// Runs the program to its end. Standard output comes through the pipe and standard error through
// errFile, so neither can fill up while the other is being read. The arguments pass through a
// shell, so callers must quote paths themselves.
AppRun RunApp(const std::string& args, const std::filesystem::path& errFile) {
    // A run that hangs is ended after 120 seconds, and killed 5 seconds later if it ignores that.
    // Input from /dev/null gives end of file at once, so the program cannot wait for a keyboard.
    std::string command = "timeout -k 5 120 " + std::string(PARLIVO_TEST_BUILD_DIR) + "/bin/parlivo " + args + " 2>'" +
                          errFile.string() + "' </dev/null";
    AppRun run;
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
    // pclose waits for the command to end, and the loop above has read to end of file by then, so
    // both the output and the error file are complete.
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = platform::store::ReadFile(errFile).value_or("");
    return run;
}

} // namespace

// Seen once: twelve lines of one session in parlivo.log held the source and the
// translation (RECOGNIZED: Text=..., translate: ...).
TEST(NoSecretInLogs, WhatWasSaidAndItsTranslationAreInNoLogNorOnTheTerminal) {
    TempDir dir;
    DevServerProcess server(dir / "devserver");
    auto script = dir / "said.json";
    platform::store::WriteFileAtomic(script, R"({"utterances": [
        {"offset": 0.3, "language": "en-US", "translations": {"es-ES": "Diecisiete quokkas", "en-US": "Seventeen quokkas"},
         "partials": [{"at": 0.8, "text": "Seventeen quokkas"}, {"at": 1.2, "text": ")" + kSaidPartial + R"("}],
         "final": {"at": 1.8, "text": ")" + kSaid + R"(", "translations": {"es-ES": ")" + kSaidTranslated + R"(", "en-US": ")" + kSaid + R"("}}}]})");
    auto wav = dir / "quiet.wav";
    // The last event in the script is at 1.8, so 3 seconds of audio leave room for the final
    // result.
    WriteSilence(wav, 3);
    for (std::string verbose : {"", " --verbose"}) {
        SCOPED_TRACE(verbose);
        // The length of the option names the folder: "profile0" without it and "profile10" with "
        // --verbose". Each run thus has a log of its own, and one run's lines cannot satisfy the
        // checks of the other.
        auto profile = dir / ("profile" + std::to_string(verbose.size()));
        auto run = RunApp("transcribe --profile '" + profile.string() + "' --backend " + server.Address() +
                              " --engine scripted --script '" + script.string() + "' --pair en-US,es-ES" + verbose + " '" +
                              wav.string() + "'",
                          dir / "err.txt");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The words must appear on standard output, which shows that they were recognised and
        // translated; the searches below cover the places where they must not appear.
        EXPECT_EQ(run.out, kSaid + "\t" + kSaidTranslated + "\n") << "the transcript is the program's output";
        std::vector<std::pair<std::string, std::string>> texts{{"the terminal", run.err}};
        for (auto& t : TextsUnder(server.LogFile())) texts.push_back(t);
        for (auto& t : TextsUnder(profile)) {
            // The profile is searched in its .log files alone, because the claim is about logs and
            // not about what the program stores.
            if (std::filesystem::path(t.first).extension() == ".log") texts.push_back(t);
        }
        // The terminal text, the server's log and at least one log of the profile: with fewer, one
        // of the places was not searched.
        ASSERT_GE(texts.size(), 3u);
        // An empty log would pass the search below, so the log has to show that the recognition
        // event was written.
        EXPECT_NE(platform::store::ReadFile(profile / "parlivo.log").value_or("").find("RECOGNIZED"), std::string::npos)
            << "the session was logged";
        for (auto& [where, text] : texts) {
            // The word shared by the source and the translation also catches a shortened form: the
            // first partial, "Seventeen quokkas", contains none of the three longer strings.
            for (auto& said : {kSaid, kSaidPartial, kSaidTranslated, std::string("quokkas")}) {
                EXPECT_EQ(text.find(said), std::string::npos) << said << " in " << where;
            }
        }
    }
}

} // namespace parlivo::test
