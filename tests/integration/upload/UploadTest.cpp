// The record upload queue against parlivo-devserver and a fault-injecting upload service.
#include <gtest/gtest.h>

#include <regex>

#include "TestServers.h"
#include "app/GameManager.h"
#include "data/LocalData.h"
#include "data/RecordData.h"
#include "platform/engine/Log.h"
#include "platform/http/HttpClient.h"
#include "platform/store/Files.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/RecordDataSynchronizer.h"
#include "services/TokenKeyring.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using app::GameManager;
using services::HttpRequest;
using services::HttpUtils;
using services::RecordDataSynchronizer;
using namespace std::chrono_literals;

class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        services::TokenKeyring::UseNoneForTests();
        Game().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        RecordDataSynchronizer::RetryWait = 100ms;
        server = std::make_unique<DevServerProcess>(dir / "devserver");
        Point(server->Address());
    }
    void TearDown() override {
        Game().ResetSignInForTests();
        RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
        f.Player().StepFor(0.05);
        HttpUtils::SetLoginData(std::nullopt);
        RecordDataSynchronizer::RetryWait = std::chrono::milliseconds(RecordDataSynchronizer::waitMs);
    }
    void Point(const std::string& backend, const std::string& upload = "") {
        auto config = ConfigAt(backend);
        if (!upload.empty()) config.uploadHost = upload.substr(upload.find("://") + 3);
        services::BackendConfig::SetCurrent(config);
        HttpRequest::Init();
    }
    GameManager& Game() { return GameManager::Instance(); }
    std::filesystem::path Data() { return data::LocalData::DataFolder(); }

    std::string SignInVisitor() {
        auto v = Await(f.Player(), HttpRequest::authVisitor(""));
        EXPECT_TRUE(v && v->has_value());
        return v && *v ? (*v)->UserId() : "";
    }
    std::string QueueName(const std::string& userId) { return "UploadHistory_" + HttpUtils::CalculateMD5Hash(userId); }
    std::shared_ptr<RecordDataSynchronizer> Queue(const std::string& userId) {
        for (auto& q : Game().recordDataSynchronizers) {
            if (q->FileName == QueueName(userId)) return q;
        }
        return nullptr;
    }
    // A finished record whose files are in the data folder.
    data::TranslationRecord Record(const std::string& id, bool withFiles = true) {
        data::TranslationRecord r;
        r.Type = 1;
        r.File = id;
        r.AudioFile = id.substr(2, 6) + "-" + id.substr(8, 6) + "-000.mp3";
        r.StartTime = 1704103200;
        r.EndTime = 1704103300;
        if (withFiles) {
            platform::store::WriteFileAtomic(Data() / id, R"({"RecordID":")" + id + R"("})");
            platform::store::WriteFileAtomic(Data() / *r.AudioFile, "ID3-audio-" + id);
        }
        return r;
    }
    bool Drained(const std::string& userId, std::chrono::milliseconds limit = 10s) {
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            auto q = Queue(userId);
            if (q && q->Snapshot().Data.empty() && !q->IsChecking()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string QueueFileText(const std::string& userId) {
        return platform::store::ReadFile(Data() / QueueName(userId)).value_or("<missing>");
    }

    PlayerFixture f;
    LogCapture log;
    TempDir dir;
    std::unique_ptr<DevServerProcess> server;
};

TEST_F(Upload, TwoRecordsGoOutBackToBackAndAreRegistered) {
    auto user = SignInVisitor();
    ASSERT_NE(Queue(user), nullptr);
    RecordDataSynchronizer::RetryWait = 3000ms; // a pause between the two would show
    auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        Game().AddToUploadQueue(Record("20240101100000"));
        auto named = Record("20240101110000");
        named.Name = "kept-name";
        Game().AddToUploadQueue(named);
    });
    worker.join();
    ASSERT_TRUE(Drained(user));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

    auto rows = server->Query("SELECT name, content_file, audio_file, type, start_time, end_time FROM records ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(std::regex_match(rows[0], std::regex(R"(\d{13}\|http://127\.0\.0\.1:\d+/files/[0-9a-f]{32}\|)"
                                                     R"(http://127\.0\.0\.1:\d+/files/[0-9a-f]{32}\.mp3\|1\|1704103200\|1704103300)")))
        << rows[0];
    EXPECT_EQ(rows[1].substr(0, 10), "kept-name|");
    std::string item = "Parlivo/UserRecordHistory/" + QueueName(user) + "_20240101100000";
    EXPECT_EQ(server->Query("SELECT remote_path FROM uploads ORDER BY id").at(0), item + "_file");
    EXPECT_EQ(server->Query("SELECT remote_path FROM uploads ORDER BY id").at(1), item + "_audio.mp3");
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, QueueLeftFromAnEarlierRunIsSentOldestFirstAfterSignIn) {
    auto user = SignInVisitor();
    Game().ResetSignInForTests(); // a new run: no queue in memory
    HttpUtils::SetLoginData(std::nullopt);
    Record("20240101100000");
    Record("20240101110000");
    auto text = platform::store::ReadFile(Fixture("services/UploadHistory_two_entries.json")).value();
    text = std::regex_replace(text, std::regex("\\{QUEUE\\}"), QueueName(user));
    platform::store::WriteFileAtomic(Data() / QueueName(user), text);

    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    EXPECT_EQ(server->Query("SELECT name, type FROM records ORDER BY id"),
              (std::vector<std::string>{"1704103200000|1", "1704106800000|2"}));
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, RecordFinishedWhileSignedOutIsNeverQueued) {
    Game().AddToUploadQueue(Record("20240101100000"));
    EXPECT_TRUE(log.Has("userid is null, not upload"));
    auto user = SignInVisitor();
    ASSERT_TRUE(Drained(user));
    EXPECT_TRUE(server->Query("SELECT id FROM records").empty());
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, SecondUserStopsTheFirstUsersLoop) {
    FaultServer down([](const RecordedRequest&) { return FaultReply{503, "{}"}; });
    Point(server->Address(), down.Address());
    auto first = SignInVisitor();
    Game().AddToUploadQueue(Record("20240101100000"));
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return down.Count("/upload/cos") >= 2; }));
    auto queueA = Queue(first);
    EXPECT_TRUE(queueA->IsChecking());

    auto sent = Await(f.Player(), HttpRequest::SendCode("1 5550111"));
    ASSERT_TRUE(sent && sent->data);
    auto second = Await(f.Player(), HttpRequest::PhoneLogin("1 5550111", server->LastCode("1 5550111")));
    ASSERT_TRUE(second && second->data);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return !queueA->IsChecking(); }, 5));
    auto attempts = down.Count("/upload/cos");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(down.Count("/upload/cos"), attempts) << "the first user's loop has ended";
    EXPECT_EQ(queueA->Snapshot().Data.size(), 1u);
    EXPECT_NE(QueueFileText(first).find("20240101100000"), std::string::npos) << "its entries wait in its file";
    EXPECT_NE(Queue(second->data->UserId()), nullptr);
}

// The one test that waits for the real pause between attempts.
TEST_F(Upload, RetriesEveryThreeSecondsWhileTheServiceIsDownThenSucceeds) {
    RecordDataSynchronizer::RetryWait = std::chrono::milliseconds(RecordDataSynchronizer::waitMs);
    int port = FreePort();
    Point(server->Address(), "http://127.0.0.1:" + std::to_string(port));
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::size_t failures = 0;
    int sink = platform::Log::AddSink([&](platform::LogLevel, std::string_view line) {
        std::lock_guard lock(m);
        if (line.rfind("UploadFileAsync Post:", 0) == 0) attempts.push_back(std::chrono::steady_clock::now());
        if (line.rfind("UploadFileAsync Exception:", 0) == 0) ++failures;
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return failures;
    };
    auto user = SignInVisitor();
    Game().AddToUploadQueue(Record("20240101100000"));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(count(), 2u);
    // The service comes back between the second and the third attempt.
    FaultServer up([](const RecordedRequest&) {
        return FaultReply{200, R"({"urls":["http://files/a","http://files/b.mp3"]})"};
    }, port);
    ASSERT_TRUE(Drained(user, 8s));
    platform::Log::RemoveSink(sink);
    ASSERT_EQ(attempts.size(), 3u);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        auto gap = std::chrono::duration<double>(attempts[i] - attempts[i - 1]).count();
        EXPECT_GT(gap, 2.9);
        EXPECT_LT(gap, 3.8);
    }
    EXPECT_EQ(server->Query("SELECT content_file, audio_file FROM records"),
              std::vector<std::string>{"http://files/a|http://files/b.mp3"});
}

TEST_F(Upload, UnansweredRegistrationIsRetriedWithoutUploadingAgain) {
    int adds = 0;
    FaultServer backend([&](const RecordedRequest& r) {
        if (r.path == "/api/auth/visitor") {
            return FaultReply{200, R"({"token_type":"Bearer","access_token":"t","expires_in":1,"user":{"user_id":"v1"}})"};
        }
        if (r.path == "/upload/cos") return FaultReply{200, R"({"urls":["http://f/1","http://f/2.mp3"]})"};
        if (r.path == "/api/users/translation/record/add") return ++adds < 3 ? FaultReply{500, "{}"} : FaultReply{};
        return FaultReply{404, "{}"};
    });
    Point(backend.Address());
    auto user = SignInVisitor();
    Game().AddToUploadQueue(Record("20240101100000"));
    ASSERT_TRUE(Drained(user));
    EXPECT_EQ(backend.Count("/upload/cos"), 1u);
    EXPECT_EQ(backend.Count("/api/users/translation/record/add"), 3u);
    EXPECT_EQ(log.Count("AddRecord Failed"), 2);
    auto last = backend.Requests().back();
    auto body = platform::text::Json::parse(last.body);
    EXPECT_EQ(body["content_file"], "http://f/1");
    EXPECT_EQ(body["audio_file"], "http://f/2.mp3");
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, EntriesWhoseFilesAreNotInTheDataFolderAreSetAside) {
    FaultServer backend([&](const RecordedRequest& r) {
        if (r.path == "/api/auth/visitor") {
            return FaultReply{200, R"({"token_type":"Bearer","access_token":"t","expires_in":1,"user":{"user_id":"v2"}})"};
        }
        if (r.path == "/upload/cos") return FaultReply{200, R"({"urls":["http://f/1","http://f/2.mp3"]})"};
        return FaultReply{};
    });
    Point(backend.Address());
    platform::store::WriteFileAtomic(dir / "secret.txt", "not for upload");
    auto user = SignInVisitor();
    auto missing = Record("20240101090000", false);
    auto outside = Record("20240101093000");
    outside.File = "../" + (dir / "secret.txt").filename().string();
    auto fine = Record("20240101100000");
    std::thread worker([&] {
        Game().AddToUploadQueue(missing);
        Game().AddToUploadQueue(outside);
        Game().AddToUploadQueue(fine);
    });
    worker.join();
    ASSERT_TRUE(Drained(user));
    EXPECT_EQ(backend.Count("/upload/cos"), 1u) << "only the good entry was sent";
    EXPECT_EQ(backend.Requests().back().body.find("not for upload"), std::string::npos);
    for (auto& r : backend.Requests()) EXPECT_EQ(r.body.find("not for upload"), std::string::npos);
    auto file = platform::text::Json::parse(QueueFileText(user));
    EXPECT_TRUE(file["Data"].empty());
    ASSERT_EQ(file["SetAside"].size(), 2u);
    EXPECT_EQ(file["SetAside"][0]["recordData"]["File"], "20240101090000");
    EXPECT_EQ(log.Count("set aside", true), 2) << "each is logged once";
}

TEST_F(Upload, UnreadableQueueFileIsKeptAndTheQueueStartsEmpty) {
    auto user = SignInVisitor();
    Game().ResetSignInForTests();
    platform::store::WriteFileAtomic(Data() / QueueName(user), "{\"Data\":[{\"ItemId\":");
    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    EXPECT_TRUE(log.Has("ParseFromString Exception: "));
    EXPECT_EQ(platform::store::ReadFile(Data() / (QueueName(user) + ".unreadable")), "{\"Data\":[{\"ItemId\":");
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

} // namespace
} // namespace parlivo::test
