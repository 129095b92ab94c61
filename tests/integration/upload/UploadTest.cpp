// The record upload queue against parlivo-devserver and a fault-injecting upload service.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <sstream>

#include "TestServers.h"
#include "app/GameManager.h"
#include "data/LocalData.h"
#include "data/MessageData.h"
#include "data/RecordData.h"
#include "platform/engine/Log.h"
#include "platform/http/HttpClient.h"
#include "platform/store/Files.h"
#include "services/HttpRequest.h"
#include "services/HttpUtils.h"
#include "services/RecordDataSynchronizer.h"
#include "services/TokenKeyring.h"
#include "services/UploadQueue.h"
#include "support/Answered.h"
#include "support/TestSupport.h"

namespace parlivo::test {
namespace {

using app::GameManager;
using services::HttpRequest;
using services::HttpUtils;
using services::RecordDataSynchronizer;
using namespace std::chrono_literals;

// Runs each test against its own devserver process, whose files lie in a temporary folder. The
// helpers push records in through GameManager and the sign-in requests, then look at the outcome
// from three sides: the queue's snapshot in memory, the queue file in the data folder, and the
// devserver's tables and stored files. Game, login data and retry settings are process-wide, so
// SetUp and TearDown have to put them back.
class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        services::TokenKeyring::UseNoneForTests();
        // The sign-in state sits in a singleton and in statics that outlive a test, so it is
        // cleared before this test's server is configured.
        Game().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        data::RecordData::ResetForTests(); // the record store of this test's profile
        // Static, and shared by the queues: 100 ms lets a test see several attempts in well under
        // a second.
        RecordDataSynchronizer::RetryWait = 100ms;
        // The process has to be up before Point, which needs the address it listens on.
        server = std::make_unique<DevServerProcess>(dir / "devserver");
        Point(server->Address());
    }
    // Signs out first, then steps the player until the requests still under way are answered or 5
    // seconds pass, so that a late answer does not land in the next test. The login data is
    // cleared after that wait, not before it, to cover anything such an answer set.
    void TearDown() override {
        Game().ResetSignInForTests();
        RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
        f.Player().StepFor(0.05);
        HttpUtils::SetLoginData(std::nullopt);
        // The plain test UploadRetry has no fixture to set this for it and expects the real 3000
        // ms, so the shortened pause must not stay behind.
        RecordDataSynchronizer::RetryWait = std::chrono::milliseconds(RecordDataSynchronizer::waitMs);
        // One test lowers this limit to half a second to lose an answer; the others need the full
        // time.
        HttpUtils::PostTimeout = 10;
    }
    // Sends API calls to the backend address and, where a second address is given, file uploads to
    // that one. Without it the uploads go to the backend too, which the tests counting
    // "/upload/cos" on their backend rely on. Init comes after the configuration it is to work
    // with.
    void Point(const std::string& backend, const std::string& upload = "") {
        auto config = ConfigAt(backend);
        if (!upload.empty()) config.uploadHost = upload.substr(upload.find("://") + 3);
        services::BackendConfig::SetCurrent(config);
        HttpRequest::Init();
    }
    GameManager& Game() { return GameManager::Instance(); }
    std::filesystem::path Data() { return data::LocalData::DataFolder(); }

    // A failed sign-in is recorded and gives an empty id, but does not stop the test. On the same
    // devserver and profile a repeated visitor sign-in is expected to give the same user, which
    // the restart tests use to get back to the same queue.
    std::string SignInVisitor() {
        auto v = Await(f.Player(), HttpRequest::authVisitor(""));
        EXPECT_TRUE(Answered(v));
        return Answered(v) ? v->data->UserId() : "";
    }
    // The same string is the queue's file name in the data folder, the Key a record keeps of its
    // upload, and the prefix of the remote paths, so tests can compute any of them from the user
    // id.
    std::string QueueName(const std::string& userId) { return "UploadHistory_" + HttpUtils::CalculateMD5Hash(userId); }
    // Finds the queue by its file name. The result is null when this run has no queue for the
    // user, as before the user's sign-in.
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
        // Cuts the date and the time out of a 14-digit id: "20240101100000" gives "240101" and
        // "100000", hence "240101-100000-000.mp3". An id shorter than 8 characters would make
        // substr throw.
        r.AudioFile = id.substr(2, 6) + "-" + id.substr(8, 6) + "-000.mp3";
        // Seconds, 100 apart; the back-to-back test looks for exactly these two numbers in the
        // devserver's row.
        r.StartTime = 1704103200;
        r.EndTime = 1704103300;
        // Without files the record is one the queue cannot send, which is what the set-aside test
        // needs.
        if (withFiles) {
            platform::store::WriteFileAtomic(Data() / id, R"({"RecordID":")" + id + R"("})");
            platform::store::WriteFileAtomic(Data() / *r.AudioFile, "ID3-audio-" + id);
        }
        return r;
    }
    // A finished record kept in the record store (as a closed session leaves it), with its
    // files in the data folder; nothing is handed to the upload queue.
    data::TranslationRecord StoredRecord(const std::string& id) {
        auto record = std::make_shared<data::TranslationRecord>(Record(id));
        record->StartTime = data::RecordTimeNow();
        record->EndTime = record->StartTime;
        // The store keeps the shared pointer, and saving writes it to disk; without the save,
        // Restart would read a store that lacks the record.
        data::RecordData::GetTranslationRecords().push_back(record);
        data::RecordData::TranslationRecords().SaveRecords();
        // This is a copy. What the upload later notes on the stored record has to be read through
        // GetRecord, not from here.
        return *record;
    }
    // A new run of the app on the same profile: no queue, no sign-in, stores read again.
    void Restart() {
        // Memory is dropped while the data folder and the devserver stay, so whatever a test finds
        // after this call came from one of those two.
        Game().ResetSignInForTests();
        HttpUtils::SetLoginData(std::nullopt);
        data::RecordData::ResetForTests();
    }
    // The code can be read from the devserver once SendCode has been answered, so the two requests
    // cannot be swapped. An empty result means the sign-in failed.
    std::string PhoneSignIn(const std::string& phone) {
        auto sent = Await(f.Player(), HttpRequest::SendCode(phone));
        EXPECT_TRUE(sent && sent->data);
        auto envelope = Await(f.Player(), HttpRequest::PhoneLogin(phone, server->LastCode(phone)));
        EXPECT_TRUE(envelope && envelope->data);
        return envelope && envelope->data ? envelope->data->UserId() : "";
    }
    // Polls until the user's queue exists, has no waiting entries and its loop has ended; both
    // conditions count, since the list can be empty while the loop is still finishing. It sleeps
    // without stepping the player, so the queue has to get its work done without frames. A queue
    // that was given nothing passes at once, and entries set aside no longer count as waiting:
    // tests that expect nothing to be sent must check the server as well.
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
        // The marker tells a file that is not there from one that is there and empty.
        return platform::store::ReadFile(Data() / QueueName(userId)).value_or("<missing>");
    }

    // A finished record in the store whose message list holds one recognised line.
    data::TranslationRecord RecordWithLine(const std::string& id, const std::string& line) {
        auto record = StoredRecord(id);
        data::MessageList list(id);
        list.AddRecord(line, "Lo rojo.", "en-US", "es-ES", 900, 0.0, 900.0);
        list.Save();
        return record;
    }
    // Hands the record over from a worker, as a finished session does, and waits until the
    // stored record keeps what it was uploaded as.
    void HandOver(const data::TranslationRecord& record) {
        // The lambda holds the record by reference, which is sound because the thread is joined
        // before this method returns.
        std::thread worker([&] { Game().AddToUploadQueue(record); });
        worker.join();
        auto stored = data::RecordData::TranslationRecords().GetRecord(record.File.value());
        ASSERT_TRUE(stored);
        // Later corrections count their version up from this stored upload, so a test must not
        // correct the line before it is there. The assertions here leave this helper alone; the
        // calling test goes on after a failure.
        ASSERT_TRUE(RunUntil(f.Player(), [&] { return stored->Upload.has_value(); }, 5));
    }
    // The user's correction of the record's first line, saved as the record detail saves it.
    void Correct(const std::string& id, const std::string& text) {
        auto list = data::MessageList::Load(id);
        // The list is corrected before the queue is told, since the queued entry sends the list as
        // it then stands. The translation is the same for any text: the tests compare the source
        // line.
        list->CorrectRecord(0, text, "Lo leí.");
        services::UploadQueue::Instance().QueueNewVersion(id);
    }
    struct Row {
        std::string accountId, name, audio, content, version;
    };
    // The devserver's rows of the record.
    std::vector<Row> Rows(const std::string& id) {
        std::vector<Row> rows;
        // A row that has no version stored reads as version 1. The id goes into the SQL as it is,
        // so it must not contain a quote.
        for (auto& line : server->Query("SELECT account_id, name, audio_file, content_file, COALESCE(version, 1) FROM"
                                        " records WHERE record_id = '" + id + "'")) {
            std::vector<std::string> cols;
            std::stringstream in(line);
            // A row arrives as one line with its columns joined by "|". An empty column in the
            // middle is kept, but getline would drop an empty last one; the version stands last
            // and is never null, so five columns come out.
            for (std::string col; std::getline(in, col, '|');) cols.push_back(col);
            EXPECT_EQ(cols.size(), 5u) << line;
            // A line with too few columns has already been reported above; padding it keeps the
            // indexes below valid.
            cols.resize(5);
            rows.push_back({cols[0], cols[1], cols[2], cols[3], cols[4]});
        }
        return rows;
    }
    // The lines of the message list the devserver stored at a content address.
    std::vector<data::MessageRecord> StoredLines(const std::string& address) {
        // The last part of the address is the name of the stored file: ".../files/0a1b" is read
        // from "files/0a1b" in the devserver's data folder.
        auto text = platform::store::ReadFile(server->DataDir() / "files" / address.substr(address.rfind('/') + 1));
        if (!text) {
            ADD_FAILURE() << "no stored file behind " << address;
            return {};
        }
        // Two layers of JSON: the file is an object whose records field is itself a string of
        // JSON, so it is parsed a second time.
        auto saved = platform::text::FromJson<data::DataJSON>(*text);
        return platform::text::FromJson<std::vector<data::MessageRecord>>(saved.records);
    }

    PlayerFixture f;
    LogCapture log;
    TempDir dir;
    // Members are destroyed in reverse order, so the server object goes before the temporary
    // folder that holds its data. Keep it declared after dir.
    std::unique_ptr<DevServerProcess> server;
};

// Follows one line through a first upload and three corrections. Every correction must raise the
// version on the single row, replace the stored list and leave name and audio alone, and the
// upload log must show that the recording went out once.
TEST_F(Upload, ACorrectedLineGoesOutAsTheNextVersionOfTheSameRegistration) {
    auto user = SignInVisitor();
    const std::string id = "20240101100000";
    HandOver(RecordWithLine(id, "I red it."));
    ASSERT_TRUE(Drained(user));
    auto stored = data::RecordData::TranslationRecords().GetRecord(id);
    EXPECT_EQ(stored->Upload->Key, QueueName(user));
    EXPECT_EQ(stored->Upload->Version, 1);
    auto first = Rows(id);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].version, "1");
    EXPECT_EQ(first[0].name, stored->Upload->Name.value_or("<none>"));

    struct Step {
        const char* what;
        std::string text;
        // What the recogniser first heard, kept beside a corrected line. It is empty again once
        // the text matches the original, as in the last step.
        std::optional<std::string> recognized;
    };
    // Starts at the version of the first upload and goes up by one for each step, so it is 4 after
    // the loop.
    std::int64_t version = 1;
    for (const auto& step : {Step{"a correction", "I read it.", "I red it."},
                             Step{"a second one", "I read it all.", "I red it."},
                             Step{"back as recognised", "I red it.", std::nullopt}}) {
        SCOPED_TRACE(step.what);
        Correct(id, step.text);
        ++version;
        ASSERT_TRUE(Drained(user));
        auto rows = Rows(id);
        ASSERT_EQ(rows.size(), 1u) << "one registration, never a second";
        EXPECT_EQ(rows[0].version, std::to_string(version));
        EXPECT_EQ(rows[0].name, first[0].name);
        EXPECT_EQ(rows[0].audio, first[0].audio) << "the recording is kept, not sent again";
        EXPECT_NE(rows[0].content, first[0].content);
        auto lines = StoredLines(rows[0].content);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].Source, step.text);
        EXPECT_EQ(lines[0].Recognized, step.recognized);
        EXPECT_EQ(lines[0].Offset, 0.0);
        // The pointer was taken before the corrections and still shows the new version, so the
        // queue updates the stored record itself and not a copy of it.
        EXPECT_EQ(stored->Upload->Version, version);
    }
    std::string item = "Parlivo/UserRecordHistory/" + QueueName(user) + "_" + id;
    auto uploads = server->Query("SELECT remote_path FROM uploads ORDER BY id");
    // Five files: content and audio from the first upload, then one list for each of the three
    // corrections.
    EXPECT_EQ(uploads, (std::vector<std::string>{item + "_file", item + "_audio.mp3", item + "_list_file",
                                                 item + "_list_file", item + "_list_file"}));
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");

    // The record keeps its upload through a restart, and a restart sends nothing again.
    Restart();
    auto reloaded = data::RecordData::TranslationRecords().GetRecord(id);
    ASSERT_TRUE(reloaded && reloaded->Upload);
    EXPECT_EQ(reloaded->Upload->Version, version);
    EXPECT_EQ(reloaded->Upload->Key, QueueName(user));
    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    // Three times the shortened retry pause, so that an upload wrongly started by the sign-in has
    // time to show up in the count below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server->Query("SELECT id FROM uploads").size(), uploads.size());
}

// The devserver's side of versions, request by request: a repeat of a version (a lost
// answer, a retry) changes nothing, an earlier one arriving late undoes nothing, and a
// client that sends no version registers as it always did.
TEST_F(Upload, RegistrationsOfVersionsKeepOneRowWithTheLatestList) {
    // The requests are made directly, without the queue, and still need a signed-in user.
    SignInVisitor();
    struct Case {
        const char* what;
        std::string recordId;
        std::optional<std::int64_t> version;
        std::string audio, content;
        // Whether the answer carries data. A refused registration still has to be answered, which
        // is why the answer itself is asserted for each case.
        bool accepted;
        std::vector<std::string> rows; // audio|content|version of the record afterwards
    };
    // The order matters: each case starts from the rows the earlier ones left. For r1, version 2
    // with no audio turns "a1|c1|1" into "a1|c2|2", keeping the audio; version 4 may skip 3, and
    // the 3 that comes after it is accepted but changes nothing. For r2, version 2 is refused
    // until it brings audio, because there is no row to take the recording from.
    const std::vector<Case> cases{
        {"first, without a version", "r1", std::nullopt, "a1", "c1", true, {"a1|c1|1"}},
        {"the same again", "r1", std::nullopt, "a1", "c1-again", true, {"a1|c1|1"}},
        {"version 1 named", "r1", 1, "a1", "c1-named", true, {"a1|c1|1"}},
        {"version 2, its list alone", "r1", 2, "", "c2", true, {"a1|c2|2"}},
        {"version 2 sent again", "r1", 2, "", "c2-again", true, {"a1|c2|2"}},
        {"version 1 arriving late", "r1", std::nullopt, "a1", "c1-late", true, {"a1|c2|2"}},
        {"version 4 with new audio", "r1", 4, "a4", "c4", true, {"a4|c4|4"}},
        {"version 3 after 4", "r1", 3, "", "c3", true, {"a4|c4|4"}},
        {"a later version of a record never registered", "r2", 2, "", "c2", false, {}},
        {"its first version with audio", "r2", 2, "a2", "c2", true, {"a2|c2|2"}},
        {"version 0", "r3", 0, "a0", "c0", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services::AddRecordReq req;
        req.name = "1704103200000";
        req.record_id = c.recordId;
        req.version = c.version;
        req.audio_file = c.audio;
        req.content_file = c.content;
        req.type = 1;
        auto answer = Await(f.Player(), HttpRequest::AddRecord(req));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->data.has_value(), c.accepted);
        EXPECT_EQ(server->Query("SELECT audio_file, content_file, COALESCE(version, 1) FROM records WHERE record_id = '" +
                                c.recordId + "'"),
                  c.rows);
    }
}

// The upload service is away while a correction is queued: its attempts fail and are tried
// again, the entry waits in the queue file through a restart, and goes out after it.
TEST_F(Upload, ACorrectionWaitingInTheQueueIsSentAfterARestart) {
    auto user = SignInVisitor();
    const std::string id = "20240101100000";
    HandOver(RecordWithLine(id, "I red it."));
    ASSERT_TRUE(Drained(user));
    FaultServer down([](const RecordedRequest&) { return FaultReply{503, "{}"}; });
    // File uploads alone go to the failing service; sign-in and registration still reach the
    // devserver.
    Point(server->Address(), down.Address());
    Correct(id, "I read it.");
    // A second attempt proves that the first failure was followed by a retry, not by giving the
    // entry up.
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return down.Count("/upload/cos") >= 2; }));
    auto file = platform::text::Json::parse(QueueFileText(user));
    ASSERT_EQ(file["Data"].size(), 1u);
    // ListOnly marks an entry that sends the message list without the recording. Its version is
    // already 2 in the file, while the devserver's row stays at 1 until the entry gets through.
    EXPECT_EQ(file["Data"][0]["ListOnly"], true);
    EXPECT_EQ(file["Data"][0]["recordData"]["Upload"]["Version"], 2);
    ASSERT_EQ(Rows(id).at(0).version, "1");

    Restart();
    // The address is set right before the sign-in, because the sign-in loads the waiting queue
    // file and starts sending.
    Point(server->Address());
    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    auto rows = Rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, "2");
    EXPECT_EQ(StoredLines(rows[0].content).at(0).Source, "I read it.");
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

// A correction made while another user is signed in is not theirs to register: it waits
// with the record, and goes to the account it was uploaded for at that user's next sign-in.
TEST_F(Upload, ACorrectionGoesToTheAccountTheRecordWasUploadedFor) {
    auto user = SignInVisitor();
    const std::string id = "20240101100000";
    HandOver(RecordWithLine(id, "I red it."));
    ASSERT_TRUE(Drained(user));
    // Noted while one user has signed in, so that the end of the test can show the row stayed with
    // this account.
    auto owner = Rows(id).at(0).accountId;

    auto other = PhoneSignIn("1 5550177");
    ASSERT_FALSE(other.empty());
    ASSERT_NE(other, user);
    Correct(id, "I read it.");
    EXPECT_TRUE(log.Has("version 2 of record " + id + " is sent at the next sign-in of the user it was uploaded for"));
    // The other user's queue is idle and the row is still at version 1, so the correction was
    // neither sent under the wrong account nor lost; the next visitor sign-in delivers it.
    ASSERT_TRUE(Drained(other));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(Rows(id).size(), 1u);
    EXPECT_EQ(Rows(id)[0].version, "1");

    Restart();
    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    auto rows = Rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].accountId, owner);
    EXPECT_EQ(rows[0].version, "2");
    EXPECT_EQ(StoredLines(rows[0].content).at(0).Source, "I read it.");
}

// The record says it was uploaded, but the devserver never got it (its queue file was lost,
// say): the new version of its list is refused for want of a registration, and goes again
// with its recording.
TEST_F(Upload, ANewVersionOfARecordTheBackendNeverGotGoesWithItsRecording) {
    auto user = SignInVisitor();
    const std::string id = "20240101100000";
    RecordWithLine(id, "I red it.");
    auto stored = data::RecordData::TranslationRecords().GetRecord(id);
    // Writes by hand the state of an upload that the devserver has no row for: version 1, under
    // this user's own queue. The correction then becomes version 2.
    stored->Upload = data::RecordUpload{"1704103200000", QueueName(user), 1};
    data::RecordData::TranslationRecords().SaveRecords();
    Correct(id, "I read it.");
    ASSERT_TRUE(Drained(user));
    auto rows = Rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, "2");
    EXPECT_EQ(rows[0].name, "1704103200000");
    EXPECT_NE(rows[0].audio, "");
    EXPECT_EQ(StoredLines(rows[0].content).at(0).Source, "I read it.");
    // One refusal, for the list sent alone; the attempt that brought the recording along was
    // accepted.
    EXPECT_EQ(log.Count("AddRecord Failed"), 1);
}

// The first upload is on its way, its list read already, when the line is corrected: that
// attempt registers version 1, and the entry then goes again as version 2.
TEST_F(Upload, ACorrectionDuringTheFirstUploadIsNotLostWithIt) {
    // Passes requests on to the devserver but holds back the upload's answer for 800 ms. The
    // request has then arrived with the old list, and the correction falls into the gap before the
    // answer.
    FaultServer slow([&](const RecordedRequest& r) {
        auto answer = Forward(r, server->Port());
        if (r.path == "/upload/cos") answer.delayMs = 800;
        return answer;
    });
    Point(server->Address(), slow.Address());
    auto user = SignInVisitor();
    const std::string id = "20240101100000";
    HandOver(RecordWithLine(id, "I red it."));
    // The count rises when the request arrives, not when it is answered, so the correction below
    // is made while the first upload is still open.
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return slow.Count("/upload/cos") == 1; }));
    Correct(id, "I read it.");
    ASSERT_TRUE(Drained(user));
    auto rows = Rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, "2");
    EXPECT_EQ(StoredLines(rows[0].content).at(0).Source, "I read it.");
    EXPECT_EQ(slow.Count("/upload/cos"), 2u) << "the one entry went twice, no entry of its own for the list";
}

TEST_F(Upload, TwoRecordsGoOutBackToBackAndAreRegistered) {
    auto user = SignInVisitor();
    ASSERT_NE(Queue(user), nullptr);
    // Longer than the 20 seconds Drained is given below, so a single pause between the two records
    // fails the test.
    RecordDataSynchronizer::RetryWait = 30s; // a pause between the two would show, however busy the machine
    auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        Game().AddToUploadQueue(Record("20240101100000"));
        auto named = Record("20240101110000");
        // A record that has a name keeps it; the first one has none and must get a generated name
        // of 13 digits, as the pattern below checks.
        named.Name = "kept-name";
        Game().AddToUploadQueue(named);
    });
    worker.join();
    ASSERT_TRUE(Drained(user, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    auto rows = server->Query("SELECT name, content_file, audio_file, type, start_time, end_time FROM records ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    // The columns in order: generated name, content address, audio address ending in ".mp3", type,
    // start and end. Stored files are named by 32 hex digits.
    EXPECT_TRUE(std::regex_match(rows[0], std::regex(R"(\d{13}\|http://127\.0\.0\.1:\d+/files/[0-9a-f]{32}\|)"
                                                     R"(http://127\.0\.0\.1:\d+/files/[0-9a-f]{32}\.mp3\|1\|1704103200\|1704103300)")))
        << rows[0];
    EXPECT_EQ(rows[1].substr(0, 10), "kept-name|");
    std::string item = "Parlivo/UserRecordHistory/" + QueueName(user) + "_20240101100000";
    // The content file goes out before the audio file.
    EXPECT_EQ(server->Query("SELECT remote_path FROM uploads ORDER BY id").at(0), item + "_file");
    EXPECT_EQ(server->Query("SELECT remote_path FROM uploads ORDER BY id").at(1), item + "_audio.mp3");
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, QueueLeftFromAnEarlierRunIsSentOldestFirstAfterSignIn) {
    auto user = SignInVisitor();
    // The queue in memory has to go before its file is written below, so that the next sign-in
    // reads the entries from disk.
    Game().ResetSignInForTests(); // a new run: no queue in memory
    HttpUtils::SetLoginData(std::nullopt);
    // Called for the files it writes: the entries in the fixture name these two ids, and entries
    // without files would be set aside.
    Record("20240101100000");
    Record("20240101110000");
    auto text = platform::store::ReadFile(Fixture("services/UploadHistory_two_entries.json")).value();
    // The fixture cannot know the user's id, so it carries the marker {QUEUE} where the queue name
    // belongs.
    text = std::regex_replace(text, std::regex("\\{QUEUE\\}"), QueueName(user));
    platform::store::WriteFileAtomic(Data() / QueueName(user), text);

    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    // Row order shows the sending order: the names are one hour apart in milliseconds, the earlier
    // one first.
    EXPECT_EQ(server->Query("SELECT name, type FROM records ORDER BY id"),
              (std::vector<std::string>{"1704103200000|1", "1704106800000|2"}));
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, RecordFinishedWhileSignedOutIsNeverQueued) {
    // Kept in the store too: a later sign-in does not take it for one that was never handed over.
    Game().AddToUploadQueue(StoredRecord("20240101100000"));
    // The refusal is logged at the hand-over. The two sign-ins that follow, one in this run and
    // one after a restart, must both leave the devserver without a row.
    EXPECT_TRUE(log.Has("userid is null, not upload"));
    auto user = SignInVisitor();
    ASSERT_TRUE(Drained(user));
    Restart();
    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    EXPECT_TRUE(server->Query("SELECT id FROM records").empty());
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, RecordSavedButNeverQueuedIsQueuedAtTheNextStart) {
    auto user = SignInVisitor();
    Game().AddToUploadQueue(StoredRecord("20240101100000"));
    ASSERT_TRUE(Drained(user));
    // Saved, but the app ended before the record was handed to the queue.
    StoredRecord("20240101110000");
    // Saving a record does not send it by itself: after this wait the devserver still has just the
    // first one.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(server->Query("SELECT id FROM records").size(), 1u);

    Restart();
    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    std::string item = "Parlivo/UserRecordHistory/" + QueueName(user);
    EXPECT_EQ(server->Query("SELECT remote_path FROM uploads ORDER BY id"),
              (std::vector<std::string>{item + "_20240101100000_file", item + "_20240101100000_audio.mp3",
                                        item + "_20240101110000_file", item + "_20240101110000_audio.mp3"}))
        << "the missed one is sent, the sent one not again";
    EXPECT_EQ(server->Query("SELECT id FROM records").size(), 2u);
    Restart();
    EXPECT_EQ(SignInVisitor(), user);
    ASSERT_TRUE(Drained(user));
    // Two records with two files each make four; a second start that queued either of them again
    // would raise the count.
    EXPECT_EQ(server->Query("SELECT id FROM uploads").size(), 4u) << "found once, not at every start";
}

TEST_F(Upload, SecondUserStopsTheFirstUsersLoop) {
    FaultServer down([](const RecordedRequest&) { return FaultReply{503, "{}"}; });
    Point(server->Address(), down.Address());
    auto first = SignInVisitor();
    Game().AddToUploadQueue(Record("20240101100000"));
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return down.Count("/upload/cos") >= 2; }));
    // Held here so that the first user's loop can still be watched after the second user has
    // signed in.
    auto queueA = Queue(first);
    EXPECT_TRUE(queueA->IsChecking());

    auto sent = Await(f.Player(), HttpRequest::SendCode("1 5550111"));
    ASSERT_TRUE(sent && sent->data);
    auto second = Await(f.Player(), HttpRequest::PhoneLogin("1 5550111", server->LastCode("1 5550111")));
    ASSERT_TRUE(second && second->data);
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return !queueA->IsChecking(); }, 5));
    // Read after the loop has ended, so a higher count later would mean that something else still
    // sends for the first user.
    auto attempts = down.Count("/upload/cos");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(down.Count("/upload/cos"), attempts) << "the first user's loop has ended";
    EXPECT_EQ(queueA->Snapshot().Data.size(), 1u);
    EXPECT_NE(QueueFileText(first).find("20240101100000"), std::string::npos) << "its entries wait in its file";
    EXPECT_NE(Queue(second->data->UserId()), nullptr);
}

// The one test that waits for the real pauses between attempts: 3 s, then twice that.
TEST_F(Upload, RetriesAfterThreeThenSixSecondsWhileTheServiceIsDownThenSucceeds) {
    // Undoes the shortened pause from SetUp; TearDown sets this same value.
    RecordDataSynchronizer::RetryWait = std::chrono::milliseconds(RecordDataSynchronizer::waitMs);
    // Nothing listens on this port yet, so the first attempts fail on connecting. The same port is
    // used below when the service comes up.
    int port = FreePort();
    Point(server->Address(), "http://127.0.0.1:" + std::to_string(port));
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::size_t failures = 0;
    // The log is the clock here: a "Post:" line marks the start of an attempt and an "Exception:"
    // line its failure. The lines may come from the upload's own thread, hence the mutex.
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
    // The second failure is due after about 3 seconds. The service is then started within the
    // 6-second pause that follows, so the third attempt finds it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(count(), 2u);
    // The service comes back between the second and the third attempt.
    FaultServer up([](const RecordedRequest&) {
        return FaultReply{200, R"({"urls":["http://files/a","http://files/b.mp3"]})"};
    }, port);
    ASSERT_TRUE(Drained(user, 12s));
    // The sink writes to locals of this test, and attempts is read without the lock from here on,
    // so it is taken out first.
    platform::Log::RemoveSink(sink);
    ASSERT_EQ(attempts.size(), 3u);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        auto gap = std::chrono::duration<double>(attempts[i] - attempts[i - 1]).count();
        // The pause doubles with each failure: 3.0 * 1 = 3 seconds before the second attempt and
        // 3.0 * 2 = 6 before the third. The margin above is wider because a gap also includes the
        // failed attempt itself.
        double wait = 3.0 * static_cast<double>(1 << (i - 1));
        EXPECT_GT(gap, wait - 0.1);
        EXPECT_LT(gap, wait + 0.8);
    }
    EXPECT_EQ(server->Query("SELECT content_file, audio_file FROM records"),
              std::vector<std::string>{"http://files/a|http://files/b.mp3"});
}

TEST_F(Upload, SignOutDuringAnUploadEndsThatUsersLoopWithoutAChainOfSignOuts) {
    // The files take a while, and so does the visitor sign-in that follows the sign-out:
    // the upload is done before a new sign-in is there.
    FaultServer slow([](const RecordedRequest&) {
        // The last value delays the answer by 500 ms, long enough to sign out while the upload is
        // open.
        return FaultReply{200, R"({"urls":["http://files/a","http://files/b.mp3"]})", 500};
    });
    FaultServer backend([&](const RecordedRequest& r) {
        auto answer = Forward(r, server->Port());
        // At 1500 ms the visitor's answer comes well after the upload's, so the finished upload
        // finds nobody signed in.
        if (r.path == "/api/auth/visitor") answer.delayMs = 1500;
        return answer;
    });
    Point(backend.Address(), slow.Address());
    int logined = 0;
    int sub = Game().logined.Add([&] { ++logined; });
    auto user = PhoneSignIn("1 5550123");
    ASSERT_FALSE(user.empty());
    auto queue = Queue(user);
    ASSERT_NE(queue, nullptr);
    Game().AddToUploadQueue(Record("20240101100000"));
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return slow.Count("/upload/cos") == 1; }));
    // The phone sign-in above was counted too; from here the count covers the sign-out and what
    // follows it.
    logined = 0;
    // A copy, because the sign-out on the next line drops the login data and the same account
    // signs in with it again later.
    auto signedIn = *Game().LoginData();
    Game().SetLoginData(std::nullopt); // sign-out while the files are on their way
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return !queue->IsChecking(); }, 5)) << "the loop ends with its attempt";
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return Game().LoginData() != nullptr; }));
    // Waits for quiet twice, with some frames in between, so that a request started by the last
    // answer is caught as well. A chain of repeated sign-outs would show in the counts below.
    RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
    f.Player().StepFor(0.3);
    RunUntil(f.Player(), [] { return platform::http::HttpClient::Instance().InFlight() == 0; }, 5);
    Game().logined.Remove(sub);
    EXPECT_EQ(logined, 2) << "once for none, once for the visitor";
    EXPECT_EQ(backend.Count("/api/auth/visitor"), 1u);
    EXPECT_EQ(backend.Count("/api/users/translation/record/add"), 0u) << "nothing goes out for the signed-out user";
    EXPECT_EQ(slow.Count("/upload/cos"), 1u);
    EXPECT_NE(QueueFileText(user).find("20240101100000"), std::string::npos) << "the entry waits in its file";

    // That user's next sign-in sends it on (the files need not go out again). The same
    // account signs in again with its token: a second code for the number would wait a minute.
    Game().OnLoginSuccess(signedIn);
    ASSERT_TRUE(Game().LoginData());
    ASSERT_EQ(Game().LoginData()->UserId(), user);
    ASSERT_TRUE(Drained(user));
    // Still the one upload: the addresses from the first attempt were kept, so the entry goes
    // straight on to its registration.
    EXPECT_EQ(slow.Count("/upload/cos"), 1u);
    EXPECT_EQ(server->Query("SELECT content_file, audio_file FROM records"),
              std::vector<std::string>{"http://files/a|http://files/b.mp3"});
}

// The devserver registers the record, then its answer is lost on the way back: the retry
// carries the same record id and is answered as done, without a second row.
TEST_F(Upload, RegistrationWhoseAnswerIsLostIsNotRegisteredTwice) {
    // Half a second, so that the answer delayed by 1500 ms in the second case counts as lost.
    HttpUtils::PostTimeout = 0.5;
    struct Case {
        const char* name;
        FaultReply lost;
    };
    std::atomic<int> loseNext{0};
    FaultReply lost;
    std::mutex m;
    FaultServer proxy([&](const RecordedRequest& r) {
        // The request is forwarded before its answer is thrown away, so the devserver has the row
        // even though the client sees a failure.
        auto answer = Forward(r, server->Port());
        // The exchange takes the flag back as it reads it: one registration loses its answer, and
        // the retry gets the real one.
        if (r.path == "/api/users/translation/record/add" && loseNext.exchange(0)) {
            std::lock_guard lock(m);
            return lost;
        }
        return answer;
    });
    Point(proxy.Address());
    auto user = SignInVisitor();
    int n = 0;
    for (const auto& c : {Case{"connection dropped", FaultReply{200, "{}", 0, true}},
                          Case{"answer after the time limit", FaultReply{200, "{}", 1500}}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m);
            // Set under the lock and before loseNext is raised, so the proxy's handler cannot
            // return the reply of the case before.
            lost = c.lost;
        }
        loseNext = 1;
        std::string id = "2024010110000" + std::to_string(n++);
        auto addsBefore = proxy.Count("/api/users/translation/record/add");
        auto uploadsBefore = proxy.Count("/upload/cos");
        Game().AddToUploadQueue(Record(id));
        ASSERT_TRUE(Drained(user, 15s));
        // Two registrations, the lost one and its retry, for a single upload of the files.
        EXPECT_EQ(proxy.Count("/api/users/translation/record/add") - addsBefore, 2u);
        EXPECT_EQ(proxy.Count("/upload/cos") - uploadsBefore, 1u) << "the files are not uploaded again";
        EXPECT_EQ(server->Query("SELECT record_id FROM records WHERE record_id = '" + id + "'"),
                  std::vector<std::string>{id});
        // The proxy keeps the requests of both cases, so those for other records are skipped by
        // their id. The lost request and its retry must both carry the record id and a 13-digit
        // name.
        for (auto& r : proxy.Requests()) {
            if (r.path != "/api/users/translation/record/add" || r.body.find(id) == std::string::npos) continue;
            auto body = platform::text::Json::parse(r.body);
            EXPECT_EQ(body["record_id"], id);
            EXPECT_EQ(body["name"].get<std::string>().size(), 13u);
        }
    }
    EXPECT_EQ(server->Query("SELECT id FROM records").size(), 2u);
    EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
}

TEST_F(Upload, AnySuccessStatusCountsAsRegisteredWhateverItsBody) {
    struct Case {
        int status;
        std::string body;
    };
    std::mutex m;
    FaultReply answer;
    // Plays the whole backend with fixed answers; the devserver gets no requests in this test.
    // Paths other than the sign-in and the upload get the answer of the current case.
    FaultServer backend([&](const RecordedRequest& r) {
        if (r.path == "/api/auth/visitor") {
            return FaultReply{200, R"({"token_type":"Bearer","access_token":"t","expires_in":1,"user":{"user_id":"v3"}})"};
        }
        if (r.path == "/upload/cos") return FaultReply{200, R"({"urls":["http://f/1","http://f/2.mp3"]})"};
        std::lock_guard lock(m);
        return answer;
    });
    Point(backend.Address());
    auto user = SignInVisitor();
    int n = 0;
    // Bodies that hold no usable object, or nothing at all, still count as done when the status is
    // a success.
    for (const auto& c : std::vector<Case>{{200, ""}, {200, "null"}, {200, "[]"}, {201, "{}"}, {204, ""}}) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        {
            std::lock_guard lock(m);
            answer = FaultReply{c.status, c.body};
        }
        auto before = backend.Count("/api/users/translation/record/add");
        Game().AddToUploadQueue(Record("2024010110000" + std::to_string(n++)));
        ASSERT_TRUE(Drained(user));
        // Exactly one: a second request would mean that the answer was taken for a failure and
        // retried.
        EXPECT_EQ(backend.Count("/api/users/translation/record/add") - before, 1u);
    }
    EXPECT_EQ(log.Count("AddRecord Failed"), 0);
}

TEST_F(Upload, AFailingRegistrationBacksOffWithoutHoldingBackLaterRecords) {
    RecordDataSynchronizer::RetryWait = 150ms;
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> refused;
    FaultServer backend([&](const RecordedRequest& r) {
        if (r.path == "/api/auth/visitor") {
            return FaultReply{200, R"({"token_type":"Bearer","access_token":"t","expires_in":1,"user":{"user_id":"v4"}})"};
        }
        if (r.path == "/upload/cos") return FaultReply{200, R"({"urls":["http://f/1","http://f/2.mp3"]})"};
        // The refusal goes by the record's name in the request body, so the other record gets
        // through on the same backend.
        if (r.body.find("\"name\":\"stuck\"") != std::string::npos) {
            std::lock_guard lock(m);
            refused.push_back(std::chrono::steady_clock::now());
            return FaultReply{500, "{}"};
        }
        return FaultReply{};
    });
    Point(backend.Address());
    auto user = SignInVisitor();
    auto stuck = Record("20240101100000");
    stuck.Name = "stuck";
    auto later = Record("20240101110000");
    later.Name = "later";
    std::thread worker([&] {
        Game().AddToUploadQueue(stuck);
        Game().AddToUploadQueue(later);
    });
    worker.join();
    auto queue = Queue(user);
    // Both entries are in the queue once the worker has been joined, so a size of one means that
    // one has left; the check below shows it was the later one.
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return queue->Snapshot().Data.size() == 1; }, 3))
        << "the later record is registered while the first one waits";
    EXPECT_EQ(queue->Snapshot().Data.at(0).recordData->File, "20240101100000");
    auto count = [&] {
        std::lock_guard lock(m);
        return refused.size();
    };
    ASSERT_TRUE(RunUntil(f.Player(), [&] { return count() >= 4; }, 5));
    // Held to the end of the test, because the loop is still retrying and the handler may add to
    // the vector at any moment.
    std::lock_guard lock(m);
    for (std::size_t i = 1; i < 4; ++i) {
        auto gap = std::chrono::duration<double>(refused[i] - refused[i - 1]).count();
        // Lower bounds alone, with 5% allowance, since a busy machine can stretch a pause: 0.1425,
        // 0.285 and 0.57 seconds for the three gaps.
        EXPECT_GE(gap, 0.15 * (1 << (i - 1)) * 0.95) << "attempt " << i;
    }
}

// Stands outside the fixture so that it sees RetryWait at its normal value.
TEST(UploadRetry, WaitStartsAtThreeSecondsAndDoublesUpToFiveMinutes) {
    using std::chrono::milliseconds;
    EXPECT_EQ(RecordDataSynchronizer::RetryWait, milliseconds(3000));
    struct Case {
        int failures;
        long long ms;
    };
    // The wait is 3000 ms doubled for each failure after the first: 7 failures give 3000 * 64 =
    // 192000, and 8 would give 384000 but stop at 300000. The 200 checks that a huge count stays
    // at the limit and does not overflow.
    for (auto c : std::vector<Case>{{1, 3000}, {2, 6000}, {3, 12000}, {7, 192000}, {8, 300000}, {9, 300000}, {200, 300000}}) {
        EXPECT_EQ(RecordDataSynchronizer::RetryDelay(c.failures), milliseconds(c.ms)) << c.failures;
    }
    // A base given by the caller doubles the same way: 100 * 4 = 400.
    EXPECT_EQ(RecordDataSynchronizer::RetryDelay(3, milliseconds(100)), milliseconds(400));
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
    // Its files are not written, so the queue has nothing to send for it.
    auto missing = Record("20240101090000", false);
    auto outside = Record("20240101093000");
    // The name climbs out of the data folder. The record's own files do exist, so the path is what
    // sets it aside.
    outside.File = "../" + (dir / "secret.txt").filename().string();
    auto fine = Record("20240101100000");
    std::thread worker([&] {
        Game().AddToUploadQueue(missing);
        Game().AddToUploadQueue(outside);
        // Added last, so it goes out only if the two before it do not block the queue.
        Game().AddToUploadQueue(fine);
    });
    worker.join();
    ASSERT_TRUE(Drained(user));
    EXPECT_EQ(backend.Count("/upload/cos"), 1u) << "only the good entry was sent";
    EXPECT_EQ(backend.Requests().back().body.find("not for upload"), std::string::npos);
    for (auto& r : backend.Requests()) EXPECT_EQ(r.body.find("not for upload"), std::string::npos);
    auto file = platform::text::Json::parse(QueueFileText(user));
    EXPECT_TRUE(file["Data"].empty());
    // Entries set aside stay in the file under their own key, in the order they were met, and no
    // longer among the waiting ones.
    ASSERT_EQ(file["SetAside"].size(), 2u);
    EXPECT_EQ(file["SetAside"][0]["recordData"]["File"], "20240101090000");
    EXPECT_EQ(log.Count("set aside", true), 2) << "each is logged once";
}

TEST_F(Upload, UnreadableQueueFileIsKeptAndTheQueueStartsEmpty) {
    auto user = SignInVisitor();
    auto path = Data() / QueueName(user);
    auto kept = Data() / (QueueName(user) + ".unreadable");
    // make puts something unreadable in the place of the queue file, and check looks at what was
    // kept of it; the steps they share are in the loop.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> check;
    };
    std::vector<Case> cases{
        {"text that is not a queue",
         [&] { platform::store::WriteFileAtomic(path, "{\"Data\":[{\"ItemId\":"); },
         [&] {
             // Only this case gets as far as parsing; the other two have no text that could be
             // read.
             EXPECT_TRUE(log.Has("ParseFromString Exception: "));
             EXPECT_EQ(platform::store::ReadFile(kept), "{\"Data\":[{\"ItemId\":");
         }},
        {"a file that cannot be read",
         [&] { std::filesystem::create_symlink(QueueName(user), path); }, // a link to itself
         [&] { EXPECT_TRUE(std::filesystem::is_symlink(kept)); }},
        {"a folder in its place",
         [&] {
             std::filesystem::create_directory(path);
             platform::store::WriteFileAtomic(path / "inside", "kept");
         },
         [&] { EXPECT_EQ(platform::store::ReadFile(kept / "inside"), "kept"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping the old queue first means that the next sign-in has to open the file afresh and
        // meets what make put there.
        Game().ResetSignInForTests();
        // The kept copy of the case before would otherwise be in the way of this one or pass its
        // check. remove_all takes a file, a folder with its content, or the link itself.
        std::filesystem::remove_all(kept);
        std::filesystem::remove_all(path);
        // Cleared so that the count of one below belongs to this case.
        log.Clear();
        c.make();
        EXPECT_EQ(SignInVisitor(), user);
        ASSERT_TRUE(Drained(user));
        c.check();
        EXPECT_EQ(log.Count("upload queue " + QueueName(user) + " cannot be read, kept as " + QueueName(user) +
                            ".unreadable; the queue starts empty"),
                  1);
        // An ordinary, empty queue file is back at the old path, so the user's queue works on from
        // there.
        EXPECT_EQ(QueueFileText(user), R"({"Data":[]})");
    }
}

} // namespace
} // namespace parlivo::test
