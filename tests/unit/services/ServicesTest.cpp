/*
 * Checks data handling in the app's services and in its development server: request signing, host
 * choice, configuration files, the upload queue's stored form, summaries, sign-in codes and
 * multipart bodies. Configuration tests write a small file into a TempDir, load it and look at the
 * fields or the error; several also load the configuration shipped in the source tree, so a change
 * to its values shows here. Time in the database test is an argument, so minutes pass without
 * waiting. HttpRequest's host and environment are static, so their test calls Init again before
 * each look.
 */
#include <gtest/gtest.h>

#include <regex>

#include "Database.h"
#include "Multipart.h"
#include "Summariser.h"
#include "platform/store/Files.h"
#include "services/BackendConfig.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/Messages.h"
#include "services/RecordDataSynchronizer.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using platform::text::OrderedJson;
using services::BackendConfig;
using services::HttpRequest;
using services::HttpUtils;

TEST(HttpUtils, Md5OfKnownTexts) {
    EXPECT_EQ(HttpUtils::CalculateMD5Hash(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(HttpUtils::CalculateMD5Hash("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HttpUtils::CalculateMD5Hash("中文"), "a7bac2239fcdcb3a067903d8077c4a07");
}

// Pins the text that stands for a member's value. Null and an empty string both give an empty
// text, strings go without quotes or escaping, booleans are capitalised, and objects and arrays
// are compact JSON with their keys in the order given.
TEST(HttpUtils, TextFormOfMemberValues) {
    struct Case {
        OrderedJson value;
        std::string text;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"a b&c", "a b&c"},
        {true, "True"},
        {false, "False"},
        {42, "42"},
        {-7, "-7"},
        {std::int64_t(1704103200123), "1704103200123"},
        {0.5, "0.5"},
        {OrderedJson::parse(R"({"user_id":"u1","n":null})"), R"({"user_id":"u1","n":null})"},
        {OrderedJson::parse(R"([{"role":"user"},2])"), R"([{"role":"user"},2])"},
    };
    for (auto& c : cases) EXPECT_EQ(HttpUtils::GetPropertyValue(c.value), c.text) << c.value.dump();
    EXPECT_TRUE(HttpUtils::IsPrimitiveType(OrderedJson(true)));
    EXPECT_TRUE(HttpUtils::IsPrimitiveType(OrderedJson(3)));
    EXPECT_FALSE(HttpUtils::IsPrimitiveType(OrderedJson("x")));
    EXPECT_FALSE(HttpUtils::IsPrimitiveType(OrderedJson::object()));
}

// The signing text is the entries sorted by key, written key=value and joined with &, then the
// user id and the sign text with nothing in between, then the last two arguments, each after a
// line break. Values go in as they are: the space in 86 138 is not encoded.
TEST(HttpUtils, SigningTextSortsEntriesAndAppendsTheSession) {
    services::PhoneLoginReq req;
    req.cellphone = "86 138";
    req.verification_code = "123456";
    req.pn = "p";
    req.version = "1.0";
    req.client_info = services::ClientInfo{std::string("v9")};
    auto entries = HttpUtils::GetBodyList(req);
    // Five members are set above; the sixth entry is grant_type, which has the value cellphone
    // without being set here.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].Key, "grant_type") << "entries follow the member order";
    EXPECT_EQ(HttpUtils::SigningText(entries, "uid", "_Parlivo1", "1700000000", "0.5123"),
              "cellphone=86 138&client_info={\"user_id\":\"v9\"}&grant_type=cellphone&pn=p&verification_code=123456"
              "&version=1.0uid_Parlivo1\n1700000000\n0.5123");
    EXPECT_EQ(HttpUtils::SigningText(HttpUtils::GetBodyList(services::RevokeAccountReq{}), "uid", "_Parlivo1", "1", "n"),
              "uid_Parlivo1\n1\nn");
    // A visitor sign-in sent while nobody is signed in carries null in client_info.
    services::PhoneLoginReq anonymous;
    anonymous.client_info = services::ClientInfo{};
    EXPECT_NE(platform::text::ToJson(anonymous).find(R"("client_info":{"user_id":null})"), std::string::npos);
    services::AddRecordReq add;
    add.type = 3;
    // The comma in the searched text ends the number, so neither 30 nor a quoted 3 would match.
    EXPECT_NE(platform::text::ToJson(add).find(R"("type":3,)"), std::string::npos) << "type goes as an integer";
}

// The stored number picks from domains: 0 is the test host, 1 the product host. Nothing stored and
// an unknown number such as 7 both fall back to product.
TEST(HttpRequest, StoredEnvironmentChoosesTheHost) {
    PlayerFixture f;
    auto config = BackendConfig{};
    config.scheme = "https://";
    config.domains = {"test.example", "product.example"};
    config.signText = "_Parlivo1";
    BackendConfig::SetCurrent(config);
    struct Case {
        std::optional<std::int64_t> stored;
        services::EnvKey env;
        const char* host;
    };
    for (auto c : {Case{std::nullopt, services::EnvKey::Product, "product.example"},
                   Case{0, services::EnvKey::Test, "test.example"}, Case{1, services::EnvKey::Product, "product.example"},
                   Case{7, services::EnvKey::Product, "product.example"}}) {
        if (c.stored) f.Profile().Settings().SetInt(HttpRequest::saveEnvKey, *c.stored);
        else f.Profile().Settings().DeleteKey(HttpRequest::saveEnvKey);
        HttpRequest::Init();
        EXPECT_EQ(HttpRequest::currEnv, c.env);
        EXPECT_EQ(HttpRequest::domain, c.host);
        EXPECT_EQ(HttpRequest::BaseAddress(), std::string("https://") + c.host);
    }
    // The key's text is pinned because it is written to stored settings: under a new name an
    // existing choice would not be found and the product host would be used.
    EXPECT_EQ(HttpRequest::saveEnvKey, "__saveenvkey__");
}

TEST(HttpRequest, UuidsAreVersionFourLowercase) {
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto a = HttpRequest::NewUuid();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, HttpRequest::NewUuid());
}

TEST(BackendConfig, DefaultFilePointsAtTheLocalDevServer) {
    auto file = std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf";
    auto c = BackendConfig::LoadFile(file);
    EXPECT_EQ(c.scheme, "http://");
    EXPECT_EQ(c.domains[0], "127.0.0.1:8787");
    EXPECT_EQ(c.domains[1], "127.0.0.1:8787");
    EXPECT_EQ(c.uploadHost, "127.0.0.1:8787");
    EXPECT_EQ(c.chatHost, "127.0.0.1:8787");
    EXPECT_EQ(c.signText, "_Parlivo1");
    EXPECT_EQ(c.signText.size(), 9u);
    EXPECT_EQ(c.fallbackSpeechRegion, "neural");
    EXPECT_EQ(c.devserver.speechRegion, "neural");
    EXPECT_TRUE(c.devserver.speechKey.empty());

    c.termsOfServiceUrlIos = "https://legal.example.org/terms"; // a page the backend does not serve
    c.PointAllAt("http://10.0.0.5:9000/");
    EXPECT_EQ(c.scheme, "http://");
    EXPECT_EQ(c.chatScheme, "http://");
    for (auto& host : {c.domains[0], c.domains[1], c.uploadHost, c.chatHost}) EXPECT_EQ(host, "10.0.0.5:9000");
    // The legal pages of the backend follow it, like its feedback page.
    EXPECT_EQ(c.privacyPolicyUrlAndroid, "http://10.0.0.5:9000/web/privacy");
    EXPECT_EQ(c.termsOfServiceUrlAndroid, "http://10.0.0.5:9000/web/terms");
    EXPECT_EQ(c.privacyPolicyUrlIos, "http://10.0.0.5:9000/web/privacy");
    EXPECT_EQ(c.termsOfServiceUrlIos, "https://legal.example.org/terms");
    // Refused in turn: no scheme, a scheme that is not HTTP, an empty host, and a path after the
    // host. A lone closing slash, as above, is accepted.
    for (const char* bad : {"10.0.0.5:9000", "ftp://h:1", "http://", "http://h:1/path"}) {
        EXPECT_THROW(c.PointAllAt(bad), std::invalid_argument) << bad;
    }
}

TEST(BackendConfig, PluginsLibraryIsRelativeToTheConfigurationsFolder) {
    TempDir dir;
    struct Case {
        const char* value;
        std::filesystem::path expected;
    };
    // A relative value is resolved from the folder of the file, dir/conf, and not from the working
    // directory. Paths are compared by their text, so ../plugins must come back with the dots
    // worked out, as dir/plugins; an absolute path is left alone and an empty value stays empty.
    const Case cases[] = {
        {"", {}},
        {"lib/libplugins.so", dir / "conf" / "lib" / "libplugins.so"},
        {"../plugins/libplugins.so", dir / "plugins" / "libplugins.so"},
        {"/opt/parlivo/libplugins.so", "/opt/parlivo/libplugins.so"},
    };
    std::filesystem::create_directories(dir / "conf");
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        platform::store::WriteFileAtomic(dir / "conf" / "parlivo.conf",
                                         platform::text::Json{{"pluginsLibrary", c.value}}.dump());
        EXPECT_EQ(BackendConfig::LoadFile(dir / "conf" / "parlivo.conf").PluginsLibraryPath(), c.expected);
    }
    auto shipped = BackendConfig::LoadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf");
    EXPECT_TRUE(shipped.PluginsLibraryPath().empty()) << "by default the library is looked for next to the program";
}

TEST(BackendConfig, SpeechEndpointsAndLocalOnlyAreRead) {
    TempDir dir;
    platform::store::WriteFileAtomic(dir / "speech.conf", R"({"speech": {"endpoint": "ws://127.0.0.1:9001/stt",
        "ttsEndpoint": "https://tts.example.org/cognitiveservices/v1", "localOnly": true,
        "model": "openai/whisper-small", "threads": 4}})");
    auto c = BackendConfig::LoadFile(dir / "speech.conf");
    EXPECT_EQ(c.speech.model, "openai/whisper-small");
    EXPECT_EQ(c.speech.threads, 4);
    EXPECT_EQ(c.speech.endpoint, "ws://127.0.0.1:9001/stt");
    EXPECT_EQ(c.speech.ttsEndpoint, "https://tts.example.org/cognitiveservices/v1");
    EXPECT_TRUE(c.speech.localOnly);
    auto shipped = BackendConfig::LoadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf");
    EXPECT_FALSE(shipped.speech.localOnly);
    EXPECT_EQ(shipped.speech.threads, 2);
    EXPECT_TRUE(shipped.speech.model.empty()) << "the engine's default model";
    EXPECT_TRUE(shipped.speech.endpoint.empty());
    // 0 stands for not given: a file that writes 0 is refused, as the bad files below show.
    EXPECT_EQ(shipped.uploadRetryWaitMs, 0) << "the queue keeps its own back-off";
    platform::store::WriteFileAtomic(dir / "retry.conf", R"({"uploadRetryWaitMs": 250})");
    EXPECT_EQ(BackendConfig::LoadFile(dir / "retry.conf").uploadRetryWaitMs, 250);
}

TEST(BackendConfig, TheModelsFolderIsReadBesideTheFile) {
    TempDir dir;
    std::filesystem::create_directories(dir / "conf");
    platform::store::WriteFileAtomic(dir / "conf" / "models.conf", R"({"speech": {"modelsFolder": "../models"}})");
    auto c = BackendConfig::LoadFile(dir / "conf" / "models.conf");
    // The text is kept as written in speech.modelsFolder; ModelsFolderPath resolves it from the
    // file's folder, so ../models in dir/conf gives dir/models.
    EXPECT_EQ(c.speech.modelsFolder, "../models");
    EXPECT_EQ(c.ModelsFolderPath(), (dir / "models").lexically_normal());
    platform::store::WriteFileAtomic(dir / "conf" / "abs.conf", R"({"speech": {"modelsFolder": "/srv/models"}})");
    EXPECT_EQ(BackendConfig::LoadFile(dir / "conf" / "abs.conf").ModelsFolderPath(), std::filesystem::path("/srv/models"));
    auto shipped = BackendConfig::LoadFile(std::filesystem::path(PARLIVO_SOURCE_DIR) / "config" / "parlivo.conf");
    EXPECT_TRUE(shipped.ModelsFolderPath().empty()) << "no folder unless the user names one";
}

TEST(BackendConfig, BadFilesAreReportedWithTheirName) {
    TempDir dir;
    EXPECT_THROW(BackendConfig::LoadFile(dir / "missing.conf"), std::runtime_error);
    struct Case {
        const char* text;
        const char* part;
    };
    // Each case pairs a bad text with the part of the message that names the key or the rule. The
    // numbers sit outside what is accepted: 70000 is above the highest port, 65535; threads may
    // not be 0; the retry wait takes 250, as shown earlier, but neither 0 nor 400000. Numbers in
    // quotes are refused as well.
    for (auto c : {Case{"{\"scheme\": ", "not valid JSON"}, Case{"[1]", "must be a JSON object"},
                   Case{R"({"domains": ["only-one"]})", "\"domains\""}, Case{R"({"signText": 5})", "\"signText\""},
                   Case{R"({"uiPort": 70000})", "\"uiPort\""}, Case{R"({"pluginsLibrary": 1})", "\"pluginsLibrary\""},
                   Case{R"({"devserver": {"googleIdentities": {}}})", "\"googleIdentities\""},
                   Case{R"({"devserver": {"googleIdentities": [{"name": "no token"}]}})", "\"googleIdentities\""},
                   Case{R"({"speech": {"endpoint": "ws://speech.example.org/stt"}})", "only on a loopback address"},
                   Case{R"({"speech": {"ttsEndpoint": "http://10.0.0.5/tts"}})", "only on a loopback address"},
                   Case{R"({"speech": {"localOnly": "yes"}})", "speech.localOnly"},
                   Case{R"({"speech": {"threads": 0}})", "speech.threads"},
                   Case{R"({"speech": {"threads": "2"}})", "speech.threads"},
                   Case{R"({"speech": {"modelsFolder": 3}})", "speech.modelsFolder"},
                   Case{R"({"uploadRetryWaitMs": 0})", "\"uploadRetryWaitMs\""},
                   Case{R"({"uploadRetryWaitMs": "200"})", "\"uploadRetryWaitMs\""},
                   Case{R"({"uploadRetryWaitMs": 400000})", "\"uploadRetryWaitMs\""}}) {
        platform::store::WriteFileAtomic(dir / "bad.conf", c.text);
        try {
            BackendConfig::LoadFile(dir / "bad.conf");
            // Reached only when LoadFile throws nothing. The failure is not fatal, so the
            // remaining cases still run; an exception of another type is not caught here and fails
            // the test.
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("bad.conf"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << e.what();
        }
    }
}

// An entry in the older form has no UploadedUrls and may hold keys this program does not know.
// Parsing accepts both, and writing it back drops the unknown Later, keeps Name as null and adds
// neither UploadedUrls nor an empty SetAside.
TEST(UploadQueueFile, ReadsTheOlderFormAndWritesTheSetAsideKeyOnlyWhenUsed) {
    // Set up first because the count at the end covers the whole test: 2 means the two bad texts
    // logged one line each and the good one none.
    LogCapture log;
    auto older = services::FileData::ParseFromString(
        R"({"Data":[{"ItemId":"Parlivo/UserRecordHistory/UploadHistory_x_1","recordData":{"Name":null,"Type":1,)"
        R"("AudioFile":"a.mp3","StartTime":5,"EndTime":6,"File":"20240101100000"},"Later":1}]})");
    ASSERT_TRUE(older);
    ASSERT_EQ(older->Data.size(), 1u);
    EXPECT_FALSE(older->Data[0].UploadedUrls);
    EXPECT_EQ(older->Data[0].recordData->File, "20240101100000");
    EXPECT_EQ(platform::text::ToJson(*older),
              R"({"Data":[{"ItemId":"Parlivo/UserRecordHistory/UploadHistory_x_1","recordData":{"Name":null,)"
              R"("Type":1,"AudioFile":"a.mp3","StartTime":5,"EndTime":6,"File":"20240101100000"}}]})");
    // The entry is copied before Data is cleared. Data is written even when empty, while SetAside
    // appears only now that it holds something.
    older->SetAside.push_back(older->Data[0]);
    older->Data.clear();
    EXPECT_NE(platform::text::ToJson(*older).find(R"("Data":[],"SetAside":[)"), std::string::npos);
    EXPECT_FALSE(services::FileData::ParseFromString("[]"));
    EXPECT_FALSE(services::FileData::ParseFromString("{\"Data\":"));
    EXPECT_EQ(log.Count("ParseFromString Exception: ", true), 2);
}

// The system prompt decides the form: the to-do prompt gives a heading and numbered lines, the
// summary prompt gives dashed headings, each followed by a numbered sentence.
TEST(DevServerSummariser, FollowsThePromptsLayout) {
    const std::string todo =
        "下面是一场会议的说话记录，请提取一下会议的待办事项，以待办事项如下:\n 1.xxx \n2.xxx\n的形式列出来，不需要其他额外的信息，"
        "用于文本显示，使用en-US回答";
    const std::string summary = "下面是一场会议的说话记录，请提取一下会议摘要, 以-xxx \n 1.xx \n\n -xxx \n 2.xxx的形式列出来，"
                                "不需要其他额外的信息，用于文本显示，使用zh-CN做为输出语言";
    std::string transcript = "内容如下: We need to send the budget to finance by Friday.\nThe coffee was good.\n"
                             "Maria will prepare the budget slides.\nThe budget is too high this year.\n";
    auto t = devserver::Summarise({{"system", todo}, {"user", transcript}});
    // Two of the four sentences are tasks, the one about sending the budget and the one about
    // Maria; the two statements are left out. The 内容如下 lead-in of the transcript must not get into
    // the first item.
    EXPECT_EQ(t.content, "To-do items:\n1. We need to send the budget to finance by Friday.\n"
                         "2. Maria will prepare the budget slides.\n");
    auto none = devserver::Summarise({{"system", todo}, {"user", "内容如下: The coffee was good.\n"}});
    EXPECT_EQ(none.content, "To-do items:\n") << "no action: only the heading";

    auto s = devserver::Summarise({{"system", summary}, {"user", "内容如下: 我们讨论了预算问题。预算需要在下周确定。\n天气很好。\n"
                                                                  "市场部门提出了新的预算方案。\n"}});
    // regex_match has to cover the whole answer: one dashed heading with its point 1 and, at most,
    // a second pair after an empty line. Any further text fails.
    EXPECT_TRUE(std::regex_match(s.content, std::regex("-[^\\n]+\\n1\\.[^\\n]+(\\n\\n-[^\\n]+\\n2\\.[^\\n]+)?")))
        << s.content;
    EXPECT_NE(s.content.find("预算"), std::string::npos);
    EXPECT_GT(s.promptTokens, 0);
}

TEST(DevServerSummariser, RecognisedProseIsNoTaskAndRepeatsCountOnceUnderHeadingsFromTheText) {
    const std::string todo = "请提取一下会议的待办事项，以待办事项如下:\n 1.xxx \n2.xxx\n的形式列出来，使用en-US回答";
    const std::string summary = "请提取一下会议摘要, 以-xxx \n 1.xx \n\n -xxx \n 2.xxx的形式列出来，使用en-US做为输出语言";
    // What the offline engine made of a LibriVox recording that looped three times.
    const std::string said = "The mr john dashwood had then leisure to consider how much there might be prudently in his power to do for them.";
    const std::string more = "Had he married a more amiable woman he might have been made still more respectable.";
    std::string transcript = "内容如下: " + said + "\n" + said + "\n" + more + "\n" + said + "\n" + more + "\n";
    // The first sentence even holds the words to do, yet neither is a task, so only the heading
    // comes back.
    EXPECT_EQ(devserver::Summarise({{"system", todo}, {"user", transcript}}).content, "To-do items:\n");
    auto s = devserver::Summarise({{"system", summary}, {"user", transcript}}).content;
    // Two points at most, each sentence once, each under a heading of words from it.
    std::smatch m;
    std::regex point("-([^\\n]+)\\n\\d\\.([^\\n]+)");
    std::vector<std::string> sentences;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), point); it != std::sregex_iterator(); ++it) {
        std::string heading = (*it)[1], sentence = (*it)[2];
        auto lower = [](std::string t) {
            // The cast matters: tolower is undefined for a negative char, which a UTF-8 byte can
            // be.
            for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        EXPECT_NE(lower(sentence).find(lower(heading)), std::string::npos) << heading << " | " << sentence;
        EXPECT_NE(heading.find(' '), std::string::npos) << "a phrase, not one word: " << heading;
        for (const char* empty : {"Might", "More", "Been"}) EXPECT_NE(heading, empty);
        // Counted before it is added below, so 0 means no earlier point used the sentence, though
        // the transcript has one three times and the other twice.
        EXPECT_EQ(std::count(sentences.begin(), sentences.end(), sentence), 0) << sentence;
        sentences.push_back(sentence);
    }
    // Without this, an answer with no points would skip the loop and pass.
    EXPECT_FALSE(sentences.empty()) << s;
    EXPECT_LE(sentences.size(), 2u) << s;
    // Tasks in the forms a to-do list is made of, and one that only looks like one.
    std::string tasks = "内容如下: Let's meet again on Monday.\nSend the slides to Maria.\nWe need to book the room.\n"
                        "There was much to do in the garden.\n";
    // Three of the four lines are tasks; the garden line holds to do but is no task, so the
    // numbering ends at 3.
    EXPECT_EQ(devserver::Summarise({{"system", todo}, {"user", tasks}}).content,
              "To-do items:\n1. Let's meet again on Monday.\n2. Send the slides to Maria.\n3. We need to book the room.\n");
}

TEST(DevServerDatabase, WrongCodesCountPerNumberAcrossItsCodes) {
    TempDir dir;
    devserver::Database db(dir / "db.sqlite");
    using Check = devserver::Database::CodeCheck;
    const std::string phone = "1 5550100", other = "1 5550101";
    std::int64_t t = 1'000'000;
    db.StoreCode(phone, "123456", t, t + 600);
    // A code stored at t with a wait of 60 leaves 50 at t + 10 and nothing at t + 60.
    EXPECT_EQ(db.CodeWait(phone, t + 10, 60), 50);
    EXPECT_EQ(db.CodeWait(phone, t + 60, 60), 0);
    // Wrong tries 1 to 3. The fourth comes after the new code, and the fifth, still at t + 62,
    // answers Locked: the number is locked by that try itself.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(db.CheckCode(phone, "000000", t + 1), Check::Wrong);
    // A new code does not start the count again.
    db.StoreCode(phone, "654321", t + 61, t + 661);
    EXPECT_EQ(db.CheckCode(phone, "000000", t + 62), Check::Wrong);
    // No code was stored for this number, yet the answer is the same Wrong.
    EXPECT_EQ(db.CheckCode(other, "000000", t + 62), Check::Wrong) << "another number has its own count";
    EXPECT_EQ(db.CheckCode(phone, "000000", t + 62), Check::Locked);
    EXPECT_EQ(db.LockedFor(phone, t + 62), devserver::Database::LockSeconds);
    EXPECT_EQ(db.CheckCode(phone, "654321", t + 63), Check::Locked) << "the right code does not open a lock";
    EXPECT_EQ(db.LockedFor(other, t + 62), 0);
    // Ten minutes on, a fresh code signs in, and the count starts from nothing.
    std::int64_t later = t + 62 + devserver::Database::LockSeconds;
    // The lock began at t + 62 and is over in exactly this second, not one later.
    EXPECT_EQ(db.LockedFor(phone, later), 0);
    EXPECT_EQ(db.CheckCode(phone, "654321", later), Check::Wrong) << "the locked number's code was voided";
    db.StoreCode(phone, "222222", later, later + 600);
    EXPECT_EQ(db.CheckCode(phone, "222222", later + 1), Check::Accepted);
    EXPECT_EQ(db.CheckCode(phone, "222222", later + 2), Check::Wrong) << "a code serves once";
    // An expired code is wrong even when it matches.
    db.StoreCode(other, "333333", later, later + 600);
    EXPECT_EQ(db.CheckCode(other, "333333", later + 601), Check::Wrong);
}

TEST(DevServerMultipart, PartsAndMalformedBodies) {
    // The first name holds path parts, and the second part's data holds a line break of its own.
    // Only the CR LF straight before a boundary belongs to the boundary.
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a/../b_file\"; filename=\"../../b_file\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n[1,2]\r\n--XyZ\r\nContent-Disposition: form-data; "
                       "name=\"c_audio.mp3\"; filename=\"c_audio.mp3\"\r\n\r\nID3\r\n\x01\r\n--XyZ--\r\n";
    std::string error;
    auto parts = devserver::ParseMultipart("multipart/form-data; boundary=XyZ", body, error);
    ASSERT_TRUE(parts) << error;
    ASSERT_EQ(parts->size(), 2u);
    // Names come back as sent, path parts included; a caller that builds a path from one has to
    // check it itself.
    EXPECT_EQ((*parts)[0].name, "a/../b_file");
    EXPECT_EQ((*parts)[0].fileName, "../../b_file");
    EXPECT_EQ((*parts)[0].data, "[1,2]");
    EXPECT_EQ((*parts)[1].data, "ID3\r\n\x01");
    // Read as it arrives, in pieces of any size (a boundary split across pieces too), the
    // parts are the same.
    for (std::size_t size : {1u, 3u, 7u, 64u}) {
        std::vector<devserver::FormPart> seen;
        devserver::MultipartReader::Handler handler;
        // begin is called with the part's name already known and its data still empty; the chunks
        // handed to data are then appended to the latest part. Both return true to let the reading
        // go on.
        handler.begin = [&](const devserver::FormPart& p) {
            seen.push_back(p);
            return true;
        };
        handler.data = [&](std::string_view d) {
            seen.back().data.append(d);
            return true;
        };
        auto reader = devserver::MultipartReader::Open("multipart/form-data; boundary=XyZ", handler, error);
        ASSERT_TRUE(reader) << error;
        for (std::size_t at = 0; at < body.size(); at += size) {
            ASSERT_TRUE(reader->Feed(std::string_view(body).substr(at, size))) << reader->Error();
        }
        ASSERT_TRUE(reader->Finish()) << size;
        ASSERT_EQ(seen.size(), 2u) << size;
        EXPECT_EQ(seen[0].name, "a/../b_file");
        EXPECT_EQ(seen[0].data, "[1,2]") << size;
        EXPECT_EQ(seen[1].data, "ID3\r\n\x01") << size;
    }
    // Refused in turn: a type that is not multipart, a type without a boundary, a part with
    // neither a name nor a closing boundary, and text with no boundary at all.
    for (auto [type, text] : {std::pair<std::string, std::string>{"application/json", body},
                              {"multipart/form-data", body},
                              {"multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nno end"},
                              {"multipart/form-data; boundary=XyZ", "garbage"}}) {
        EXPECT_FALSE(devserver::ParseMultipart(type, text, error)) << type;
    }
}

} // namespace
} // namespace parlivo::test
