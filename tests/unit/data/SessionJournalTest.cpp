#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <sys/resource.h>

#include "DataFixture.h"
#include "data/MessageData.h"
#include "data/RecordData.h"
#include "data/SessionJournal.h"
#include "platform/audio/AudioDecoder.h"
#include "platform/audio/Mp3Encoder.h"

namespace parlivo::test {
namespace {

// While it lives, no file of this process grows past `bytes` (a write past it fails with
// EFBIG, as one on a full disk fails with ENOSPC).
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &_old);
        rlimit small{static_cast<rlim_t>(bytes), _old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &_old); }

private:
    rlimit _old{};
};

using data::MessageList;
using data::RecordData;
using data::SessionJournal;
using data::TranslationType;
namespace fs = std::filesystem;

class SessionJournalTest : public DataTest {
protected:
    // The folder is made here because Spool can write into it before any session has begun and had
    // a chance to create it. With the manual clock, time moves only when a test changes `now`.
    SessionJournalTest() {
        UseManualClock();
        fs::create_directories(SessionJournal::Folder());
    }

    // A spool as the recorder leaves it when the process is killed: frames written, no end.
    fs::path Spool(const std::string& name, double seconds) {
        auto path = SessionJournal::Folder() / name;
        std::string error;
        auto spool = platform::audio::Mp3StreamFile::Create(path, 16000, 1, error);
        EXPECT_TRUE(spool) << error;
        // One channel at 16000 samples a second, so 3.0 seconds is a buffer of 48000 samples.
        std::vector<float> tone(std::size_t(seconds * 16000));
        // A quiet sine: 0.05 radians a sample is about 127 Hz at this rate. The recording
        // therefore holds real sound to encode, not silence.
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(float(i) * 0.05f);
        EXPECT_TRUE(spool->Write(tone, error)) << error;
        return path;
    }

    // A session started and killed after `finals` utterances.
    std::string Interrupted(int finals, const fs::path& spool) {
        auto id = RecordData::AddTranslationRecord(TranslationType::FACE_TRANSLATION);
        auto journal = SessionJournal::Begin(*RecordData::TranslationRecords().GetRecord(id));
        if (!spool.empty()) journal->NoteAudio(spool);
        for (int i = 0; i < finals; ++i) {
            journal->AddMessage({"line " + std::to_string(i), "ligne " + std::to_string(i), "en-US", "fr-FR", 900,
                                 1000.0 * i, 1000.0 * i + 900});
        }
        now += std::chrono::seconds(1);
        return id;
    }

    // Gives bare file names, in whatever order the directory yields them, so callers should
    // compare the content and not the position.
    std::vector<fs::path> LeftInFolder() {
        std::vector<fs::path> left;
        for (auto& e : fs::directory_iterator(SessionJournal::Folder())) left.push_back(e.path().filename());
        return left;
    }
};

TEST_F(SessionJournalTest, AnInterruptedSessionBecomesARecordWithItsUtterancesAndAPlayableRecording) {
    auto spool = Spool("session-100-1.mp3.part", 3.0);
    auto id = Interrupted(2, spool);
    // The crash came mid-line: the torn tail is not an utterance.
    { std::ofstream(SessionJournal::Folder() / (id + ".journal"), std::ios::app) << R"({"Message":{"Source":"half)"; }
    Restart();

    auto recovery = SessionJournal::RecoverInterrupted();
    ASSERT_EQ(recovery.records.size(), 1u);
    auto record = RecordData::TranslationRecords().GetRecord(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Type, int(TranslationType::FACE_TRANSLATION));
    EXPECT_EQ(record->Name, SessionJournal::RecoveredName(id));
    EXPECT_NE(record->EndTime, 0);
    auto messages = MessageList::Load(id);
    ASSERT_EQ(messages->records.size(), 2u);
    EXPECT_EQ(messages->records[1].Translate, "ligne 1");
    EXPECT_EQ(messages->records[1].Offset, 1000.0) << "the line keeps its place in the recording";
    EXPECT_EQ(messages->records[1].End, 1900.0);
    ASSERT_TRUE(record->AudioFile && !record->AudioFile->empty());
    auto audio = platform::audio::DecodeMp3(DataPath(*record->AudioFile));
    ASSERT_TRUE(audio) << audio.error;
    EXPECT_GT(audio.audio->samples.size(), 16000u * 2) << "up to the last frame written";
    EXPECT_TRUE(LeftInFolder().empty()) << "journal and spool are gone";
    // The saved list holds it as any record; a second start finds nothing more to do.
    Restart();
    EXPECT_EQ(RecordData::GetTranslationRecords().size(), 1u);
    EXPECT_TRUE(SessionJournal::RecoverInterrupted().records.empty());
}

TEST_F(SessionJournalTest, LeftoversAreRecoveredWhenTheyHoldSomethingAndRemovedWhenNot) {
    // Saved before the crash: only its journal was left.
    auto saved = Interrupted(1, {});
    MessageList list(saved);
    list.AddRecord("kept", "gardé", "en-US", "fr-FR", 1);
    list.Save();
    RecordData::UpdateTranslationRecord(saved, "");
    // No utterance had finished: nothing to keep, as when such a session is closed.
    auto silent = Interrupted(0, Spool("session-100-2.mp3.part", 1.0));
    // A spool whose session left no journal (or an older run's): its audio becomes a record.
    Spool("session-99-1.mp3.part", 2.0);
    // A spool that holds no audio at all.
    { std::ofstream(SessionJournal::Folder() / "session-99-2.mp3.part") << ""; }
    Restart();

    auto recovery = SessionJournal::RecoverInterrupted();
    // Four leftovers go in. One comes out as a new record and two are counted as dropped, so one
    // of the four is in neither count.
    EXPECT_EQ(recovery.dropped, 2);
    ASSERT_EQ(recovery.records.size(), 1u) << "the orphaned recording";
    auto& records = RecordData::GetTranslationRecords();
    ASSERT_EQ(records.size(), 2u);
    // The list keeps its order: the record saved before the crash stays first and the recovered
    // one is added after it.
    EXPECT_EQ(records[0]->File, saved);
    EXPECT_FALSE(records[0]->Name) << "a record saved normally is left as it was";
    EXPECT_FALSE(RecordData::TranslationRecords().GetRecord(silent));
    auto orphan = records[1];
    // This spool had no session to take an id from, so the record has a new one, and its name is
    // built from that id.
    EXPECT_EQ(orphan->Name, SessionJournal::RecoveredName(orphan->File.value_or("")));
    EXPECT_NE(orphan->File, saved);
    ASSERT_TRUE(ReadData(orphan->File.value_or(""))) << "its message list exists, so its upload finds it";
    EXPECT_TRUE(MessageList::Load(orphan->File.value_or(""))->records.empty());
    EXPECT_TRUE(platform::audio::DecodeMp3(DataPath(orphan->AudioFile.value())));
    EXPECT_TRUE(LeftInFolder().empty());
}

TEST_F(SessionJournalTest, ADamagedJournalIsKeptAsideAndItsRecordingStillRecovered) {
    auto spool = Spool("session-7-1.mp3.part", 1.5);
    { std::ofstream(SessionJournal::Folder() / "20261222223005.journal") << "[1,2,3]\n"; }
    LogCapture log;
    auto recovery = SessionJournal::RecoverInterrupted();
    // The content is valid JSON but an array, not an object with a member such as "Message".
    // Recovery logs it once and goes on to the spool.
    EXPECT_EQ(log.Count((SessionJournal::Folder() / "20261222223005.journal").string() + " cannot be read", true), 1);
    // The bytes survive unchanged under a longer name, which no longer ends in ".journal".
    EXPECT_EQ(*platform::store::ReadFile(SessionJournal::Folder() / "20261222223005.journal.unreadable"), "[1,2,3]\n");
    // The one record comes from the spool alone, as the damaged journal yields nothing.
    EXPECT_EQ(recovery.records.size(), 1u);
    EXPECT_FALSE(fs::exists(spool));
}

// Seen once: the 17 utterances spoken after the disk filled were lost, and 249
// warning lines were logged.
TEST_F(SessionJournalTest, UtterancesSpokenWhileTheDiskIsFullAreWrittenOnceThereIsRoomAgain) {
    LogCapture log;
    auto id = RecordData::AddTranslationRecord(TranslationType::FACE_TRANSLATION);
    auto journal = SessionJournal::Begin(*RecordData::TranslationRecords().GetRecord(id));
    auto line = [](int i) { return data::MessageRecord{"line " + std::to_string(i), "ligne " + std::to_string(i), "en-US", "fr-FR", 900}; };
    for (int i = 0; i < 3; ++i) journal->AddMessage(line(i));
    auto path = SessionJournal::Folder() / (id + ".journal");
    {
        FileSizeLimit full(fs::file_size(path) + 40); // room for part of one more line
        for (int i = 3; i < 10; ++i) EXPECT_NO_THROW(journal->AddMessage(line(i))) << i;
    }
    EXPECT_EQ(log.Count("session journal: cannot write", true), 1) << "one line when writing stops";
    // Room again: the next utterance writes those held in memory first, in order.
    journal->AddMessage(line(10));
    EXPECT_EQ(log.Count("storage is available again", true), 1);
    journal.reset(); // the process is killed
    Restart();
    auto recovery = SessionJournal::RecoverInterrupted();
    ASSERT_EQ(recovery.records.size(), 1u);
    auto messages = MessageList::Load(id);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->records.size(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(messages->records[std::size_t(i)].Source, "line " + std::to_string(i));
}

TEST_F(SessionJournalTest, ARetryWritesWhatWaitsWithoutANewUtterance) {
    auto id = RecordData::AddTranslationRecord(TranslationType::FACE_TRANSLATION);
    auto journal = SessionJournal::Begin(*RecordData::TranslationRecords().GetRecord(id));
    auto path = SessionJournal::Folder() / (id + ".journal");
    {
        FileSizeLimit full(fs::file_size(path));
        journal->AddMessage({"kept", "gardé", "en-US", "fr-FR", 900});
        EXPECT_TRUE(journal->StorageFull());
        journal->Retry();
        EXPECT_TRUE(journal->StorageFull()) << "still no room";
    }
    journal->Retry();
    EXPECT_FALSE(journal->StorageFull());
    journal.reset();
    Restart();
    ASSERT_EQ(SessionJournal::RecoverInterrupted().records.size(), 1u);
    ASSERT_EQ(MessageList::Load(id)->records.size(), 1u);
}

} // namespace
} // namespace parlivo::test
