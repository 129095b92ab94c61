/*
 * Tests the translation and phone record stores behind RecordData, each kept in memory and in its
 * own JSON file. Adding a record changes memory only; the whole list is written when a record is
 * updated or removed, or on SaveRecords and Clear. The lists load on first access, and a damaged
 * file is moved aside so that the store can start empty. Ids come from the local time of the
 * clock, which the tests hold still and move by hand, so ids and times are exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "DataFixture.h"
#include "data/RecordData.h"

namespace parlivo::test {
namespace {

using data::LocalData;
using data::PhoneType;
using data::RecordData;
using data::RecordFileError;
using data::TranslationRecord;
using data::TranslationType;

class RecordDataTest : public DataTest {
protected:
    RecordDataTest() { UseManualClock(); }
    // Moves the clock without waiting. Until it is called, all records are made within the same
    // second.
    void Tick(int seconds) { now += std::chrono::seconds(seconds); }
};

TEST_F(RecordDataTest, MissingFileListsNothingAndOneFinishedRecordIsWritten) {
    EXPECT_TRUE(RecordData::GetTranslationRecords().empty());
    auto id = RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION);
    // The clock stands at 14:30:05 UTC, and eight hours more give 22:30:05 in the id. StartTime
    // below is the same moment in Unix seconds, and 62 seconds later EndTime is 1797949867.
    EXPECT_EQ(id, "20261222223005"); // local time, UTC+8
    Tick(62);
    auto stored = RecordData::UpdateTranslationRecord(id, "261222-143005-000.mp3");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored.get(), RecordData::GetTranslationRecords()[0].get()); // the stored record, not a copy
    EXPECT_EQ(ReadData("TranslationRecord"),
              R"([{"Name":null,"Type":1,"AudioFile":"261222-143005-000.mp3","StartTime":1797949805,)"
              R"("EndTime":1797949867,"File":"20261222223005"}])");
}

TEST_F(RecordDataTest, AddAloneWritesNothingUntilAnotherRecordIsFinished) {
    auto first = RecordData::AddTranslationRecord(TranslationType::FACE_TRANSLATION);
    EXPECT_FALSE(ReadData("TranslationRecord"));
    Tick(1);
    auto second = RecordData::AddTranslationRecord(TranslationType::SIMULTANEOUS_TRANSLATION);
    // Finishing the second record writes the first one too, still open with EndTime 0 and a null
    // AudioFile. An empty audio name is stored as an empty string, not as null.
    RecordData::UpdateTranslationRecord(second, "");
    EXPECT_EQ(ReadData("TranslationRecord"),
              R"([{"Name":null,"Type":2,"AudioFile":null,"StartTime":1797949805,"EndTime":0,"File":")" + first +
                  R"("},{"Name":null,"Type":3,"AudioFile":"","StartTime":1797949806,"EndTime":1797949806,"File":"20261222223006"}])");
}

TEST_F(RecordDataTest, ARecordAddedInATakenSecondGetsTheNextFreeOne) {
    auto a = RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION);
    auto b = RecordData::AddTranslationRecord(TranslationType::FACE_TRANSLATION);
    EXPECT_EQ(a, "20261222223005");
    EXPECT_EQ(b, "20261222223006");
    // A message list already under the next id (a record of an earlier run, or one a
    // crash left) is not taken over either.
    WriteData("20261222223007", R"({"records":"[]","tasks":"[]","summary":""})");
    // The clock has not moved since the first record. Seconds 05 and 06 are taken in the list and
    // 07 by the file just written, so the search ends at 08.
    auto c = RecordData::AddTranslationRecord(TranslationType::FACE_TRANSLATION);
    EXPECT_EQ(c, "20261222223008");
    auto& list = RecordData::GetTranslationRecords();
    ASSERT_EQ(list.size(), 3u);
    // With distinct ids, updating or removing one record cannot touch the other made in the same
    // second.
    RecordData::UpdateTranslationRecord(a, "one.mp3");
    EXPECT_EQ(list[0]->AudioFile, "one.mp3");
    EXPECT_FALSE(list[1]->AudioFile.has_value());
    RecordData::RemoveTranslationRecord(a);
    EXPECT_EQ(RecordData::GetTranslationRecords().size(), 2u);
}

TEST_F(RecordDataTest, UnknownIdsChangeNothingButRemoveStillSaves) {
    auto id = RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION);
    EXPECT_EQ(RecordData::UpdateTranslationRecord("19990101000000", "x.mp3"), nullptr);
    EXPECT_FALSE(RecordData::TranslationRecords().GetRecord("19990101000000"));
    EXPECT_FALSE(ReadData("TranslationRecord"));
    // Removing an unknown id drops nothing but still saves, and this is what puts the record added
    // above on disk. The failed update before it wrote nothing.
    RecordData::RemoveTranslationRecord("19990101000000");
    EXPECT_EQ(RecordData::GetTranslationRecords().size(), 1u);
    auto text = ReadData("TranslationRecord");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(id), std::string::npos);
}

TEST_F(RecordDataTest, ClearBeforeAnyAccessWritesAnEmptyArrayAndLeavesPhoneRecords) {
    WriteData("TranslationRecord", R"([{"Type":1,"File":"20250101080000"}])");
    WriteData("PhoneRecord", R"([{"Type":2,"Area":"+1","Number":"555","StartTime":1,"EndTime":0,"File":"x"}])");
    // Neither store has been read yet. Clear must still empty the translation file, or the old
    // record would come back on the first access, and it must not even load the phone store.
    RecordData::Clear();
    EXPECT_EQ(ReadData("TranslationRecord"), "[]");
    EXPECT_EQ(ReadData("PhoneRecord"), R"([{"Type":2,"Area":"+1","Number":"555","StartTime":1,"EndTime":0,"File":"x"}])");
    EXPECT_FALSE(RecordData::PhoneRecords().IsLoaded());
    EXPECT_TRUE(RecordData::GetTranslationRecords().empty());
}

TEST_F(RecordDataTest, SortedListIsWrittenInItsNewOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION));
        Tick(10);
    }
    auto& list = RecordData::GetTranslationRecords();
    // GetTranslationRecords returns the store's own list, so sorting it here changes the order of
    // the next save. The starts are 10 seconds apart; newest first gives ids 2, 1, 0, and removing
    // 1 leaves 2, 0.
    std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x->StartTime > y->StartTime; });
    RecordData::RemoveTranslationRecord(ids[1]);

    auto stored = platform::text::FromJson<std::vector<TranslationRecord>>(*ReadData("TranslationRecord"));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].File, ids[2]);
    EXPECT_EQ(stored[1].File, ids[0]);
}

TEST_F(RecordDataTest, CloneIsEqualAndIndependent) {
    auto id = RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION);
    auto stored = RecordData::UpdateTranslationRecord(id, "a.mp3");
    auto copy = stored->Clone();
    EXPECT_NE(copy.get(), stored.get());
    EXPECT_EQ(platform::text::ToJson(*copy), platform::text::ToJson(*stored));
    // Changes to the copy must not reach the stored record, which still has no name and its first
    // audio file.
    copy->Name = "1797949805000";
    copy->AudioFile = "other.mp3";
    EXPECT_FALSE(RecordData::TranslationRecords().GetRecord(id)->Name.has_value());
    EXPECT_EQ(RecordData::TranslationRecords().GetRecord(id)->AudioFile, "a.mp3");
}

TEST_F(RecordDataTest, RecordsSurviveARestart) {
    auto id = RecordData::AddTranslationRecord(TranslationType::FACE_TRANSLATION);
    RecordData::UpdateTranslationRecord(id, "f.mp3");
    Restart();
    auto& list = RecordData::GetTranslationRecords();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->File, id);
    EXPECT_EQ(list[0]->Type, 2);
    EXPECT_EQ(list[0]->AudioFile, "f.mp3");
    // The clock did not move between add and update, so the record ends in the second it started.
    EXPECT_EQ(list[0]->EndTime, 1797949805);
}

// A record whose id is null keeps a null id when the store is written again, and no lookup
// by an empty id finds it.
TEST_F(RecordDataTest, NullFileStaysNullWhenTheStoreIsRewritten) {
    const std::string translations =
        R"([{"Name":null,"Type":1,"AudioFile":null,"StartTime":1,"EndTime":0,"File":null},)"
        R"({"Name":null,"Type":2,"AudioFile":"a.mp3","StartTime":2,"EndTime":3,"File":"20250101080000"}])";
    const std::string phones = R"([{"Type":0,"Area":null,"Number":"1","StartTime":1,"EndTime":0,"File":null}])";
    WriteData("TranslationRecord", translations);
    WriteData("PhoneRecord", phones);
    auto& list = RecordData::GetTranslationRecords();
    ASSERT_EQ(list.size(), 2u);
    // A null id is not the same as an empty one, so neither the lookup nor the update may pick the
    // first record.
    EXPECT_FALSE(RecordData::TranslationRecords().GetRecord(""));
    EXPECT_FALSE(RecordData::UpdateTranslationRecord("", "b.mp3"));
    RecordData::TranslationRecords().SaveRecords();
    EXPECT_EQ(ReadData("TranslationRecord"), translations);
    ASSERT_EQ(RecordData::PhoneRecords().GetRecords().size(), 1u);
    RecordData::PhoneRecords().SaveRecords();
    EXPECT_EQ(ReadData("PhoneRecord"), phones);
    // Clone has to keep the null as well, not turn it into an empty string.
    EXPECT_NE(platform::text::ToJson(*list[0]->Clone()).find(R"("File":null)"), std::string::npos);
}

TEST_F(RecordDataTest, ReaderTakesKeysInAnyOrderAndDefaultsMissingOnes) {
    WriteData("TranslationRecord", *platform::store::ReadFile(Fixture("data/TranslationRecord-mixed-keys.json")));
    auto& list = RecordData::GetTranslationRecords();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->Type, 2);
    EXPECT_EQ(list[0]->StartTime, 1735689600);
    EXPECT_EQ(list[0]->EndTime, 1735690000);
    EXPECT_EQ(list[0]->AudioFile, "250101-000000-000.mp3");
    EXPECT_FALSE(list[0]->Name);
    EXPECT_EQ(list[1]->File, "20250102080000");
    // A missing text reads as no value, and a missing number as 0.
    EXPECT_FALSE(list[1]->AudioFile);
    EXPECT_EQ(list[1]->StartTime, 0);
}

TEST_F(RecordDataTest, DamagedFileIsKeptAsideNamedOnceAndTheStoreStartsEmpty) {
    struct Case {
        const char* what;
        std::string content;
        const char* message;
    };
    // The random bytes include a zero byte, so the string is built with its length of 11 and does
    // not end there. An empty file counts as damaged, unlike a missing one, which is just an empty
    // list.
    const Case cases[] = {
        {"truncated", R"([{"Type":1,"File":"a"},)", "parse error"},
        {"wrong shape", R"({"Type":1,"File":"a"})", "expected a JSON array of records, found object"},
        {"wrong member type", R"([{"Type":"meeting"}])", "type must be number"},
        {"wrong element", R"([1,2])", "expected a JSON object for TranslationRecord"},
        {"random bytes", std::string("\x89PNG\r\n\x1a\n\0\xff\xfe", 11), "parse error"},
        {"empty", "", "the file is empty"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgetting the loaded list makes the next access read the file again, and removing the
        // kept file frees its name for this case.
        RecordData::ResetForTests();
        std::filesystem::remove(DataPath("TranslationRecord.unreadable"));
        WriteData("TranslationRecord", c.content);
        LogCapture log;
        EXPECT_TRUE(RecordData::GetTranslationRecords().empty());
        EXPECT_EQ(ReadData("TranslationRecord.unreadable"), c.content) << "kept as it was";
        // The damaged file is moved, not copied, so its old name is free for the next save.
        EXPECT_FALSE(ReadData("TranslationRecord"));
        ASSERT_EQ(log.Count(DataPath("TranslationRecord").string() + " cannot be read", true), 1);
        EXPECT_TRUE(log.Has(c.message));
        // The store works on: the next save writes a fresh list and leaves the kept file.
        auto id = RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION);
        RecordData::UpdateTranslationRecord(id, "x.mp3");
        EXPECT_EQ(platform::text::FromJson<std::vector<TranslationRecord>>(*ReadData("TranslationRecord")).size(), 1u);
        EXPECT_EQ(ReadData("TranslationRecord.unreadable"), c.content);
    }
    // A second damaged file does not replace the first one kept.
    RecordData::ResetForTests();
    WriteData("TranslationRecord", "{");
    // Called only to make the store load the file. The last case's kept file is still there, so
    // this one gets the suffix -2.
    RecordData::GetTranslationRecords();
    EXPECT_EQ(ReadData("TranslationRecord.unreadable-2"), "{");
}

TEST_F(RecordDataTest, SaveInterruptedBeforeTheReplaceLeavesTheOldList) {
    auto first = RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION);
    RecordData::UpdateTranslationRecord(first, "a.mp3");
    auto before = ReadData("TranslationRecord");
    Tick(5);
    auto second = RecordData::AddTranslationRecord(TranslationType::MEETING_TRANSLATION);
    LocalData::SetBeforeReplaceForTests([] { throw std::runtime_error("disk full"); });
    // The record is changed in memory before the write is tried, so the exception leaves memory
    // ahead of the file.
    EXPECT_THROW(RecordData::UpdateTranslationRecord(second, "b.mp3"), std::runtime_error);
    // Resets LocalData alone, which takes the hook away. RecordData must keep its list, because
    // the save below has to write both records from it.
    LocalData::ResetForTests();
    EXPECT_EQ(ReadData("TranslationRecord"), before);
    // The in-memory list still holds both, and the next save writes them.
    RecordData::TranslationRecords().SaveRecords();
    EXPECT_EQ(platform::text::FromJson<std::vector<TranslationRecord>>(*ReadData("TranslationRecord")).size(), 2u);
}

TEST_F(RecordDataTest, PhoneRecordsAreValuesInTheirOwnFile) {
    auto id = RecordData::AddPhoneRecord(PhoneType::MISSED, "+86", "13800000000");
    auto found = RecordData::PhoneRecords().GetRecord(id);
    ASSERT_TRUE(found);
    // GetRecord hands out a copy of a phone record, so this edit stays local until UpdateRecord
    // stores it. The translation store differs: it shares its records through pointers.
    found->Number = "changed";
    EXPECT_EQ(RecordData::PhoneRecords().GetRecord(id)->Number, "13800000000");
    EXPECT_FALSE(RecordData::PhoneRecords().GetRecord("none"));

    Tick(3);
    // Takes the edited copy and sets its end time from the clock, three seconds after the start:
    // 1797949805 becomes 1797949808.
    RecordData::PhoneRecords().UpdateRecord(id, *found);
    EXPECT_EQ(ReadData("PhoneRecord"),
              R"([{"Type":2,"Area":"+86","Number":"changed","StartTime":1797949805,"EndTime":1797949808,"File":"20261222223005"}])");
    EXPECT_FALSE(ReadData("TranslationRecord"));
}

} // namespace
} // namespace parlivo::test
