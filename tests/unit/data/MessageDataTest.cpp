/*
 * Checks how a message list is held in memory, stored as a JSON file and laid out for export. The
 * tests built on DataTest either fill a list through its own methods or place a ready file in the
 * profile's data folder, then compare the stored text exactly, since its form is part of what is
 * checked. Where a test needs proof from disk, it calls Restart between the last write and Load.
 * The closing layout test uses no profile, because it fills the public vectors directly and saves
 * nothing.
 */
#include <gtest/gtest.h>

#include "DataFixture.h"
#include "data/MessageData.h"

namespace parlivo::test {
namespace {

using data::MessageList;

class MessageListTest : public DataTest {
protected:
    std::string FixtureText(const std::string& name) { return *platform::store::ReadFile(Fixture("data/" + name)); }
    // Writes the fixture's bytes under the id as file name, bypassing MessageList, so Load meets
    // text that the list did not produce itself.
    void Install(const std::string& fixtureName, const std::string& id) { WriteData(id, FixtureText(fixtureName)); }
};

TEST_F(MessageListTest, NewListIsEmptyAndClean) {
    MessageList list("20261222223005");
    EXPECT_TRUE(list.records.empty());
    EXPECT_TRUE(list.tasks.empty());
    EXPECT_EQ(list.summary(), "");
    EXPECT_EQ(list.RecordID(), "20261222223005");
    // A constructed list starts clean, while one returned by Load reports Dirty, even when there
    // was no file to read.
    EXPECT_FALSE(list.Dirty());
}

TEST_F(MessageListTest, ListWithoutUtterancesWritesNothing) {
    MessageList list("20261222223005");
    EXPECT_FALSE(list.Save());
    // SetSummary saves by itself, as the interrupted-save test shows when it throws there. The
    // absent file at the end therefore proves that a list without records is held back on this
    // path too, not just in an explicit Save.
    list.SetSummary("a summary");
    list.AddTask(true, "GetTask");
    EXPECT_TRUE(list.Dirty());
    EXPECT_EQ(list.summary(), "a summary");
    EXPECT_EQ(list.tasks.size(), 1u);
    EXPECT_FALSE(ReadData("20261222223005"));
}

TEST_F(MessageListTest, PlacesInTheRecordingAreKeptAndOnlyWrittenWhereKnown) {
    MessageList list("20261222223006");
    list.AddRecord("Timed.", "Con tiempo.", "en-US", "es-ES", 900, 1500.0, 2750.5);
    list.AddRecord("Untimed.", "Sin tiempo.", "en-US", "es-ES", 800);
    ASSERT_TRUE(list.Save());
    // The file is an outer object whose records member is itself JSON text, so one parse yields
    // the string compared below. Comparing text rather than values catches an unknown Offset or
    // End written as null instead of being left out.
    auto text = platform::text::FromJson<data::DataJSON>(*ReadData("20261222223006")).records;
    EXPECT_EQ(text, R"([{"Source":"Timed.","Translate":"Con tiempo.","SourceLanguage":"en-US","TranslateLanguage":"es-ES",)"
                    R"("Duration":900.0,"Offset":1500.0,"End":2750.5},{"Source":"Untimed.","Translate":"Sin tiempo.",)"
                    R"("SourceLanguage":"en-US","TranslateLanguage":"es-ES","Duration":800.0}])");
    Restart();
    auto loaded = MessageList::Load("20261222223006");
    ASSERT_EQ(loaded->records.size(), 2u);
    EXPECT_EQ(loaded->records[0].Offset, 1500.0);
    EXPECT_EQ(loaded->records[0].End, 2750.5);
    // An unknown place must come back as no value, not as 0, because 0 is a real offset: the very
    // start of the recording.
    EXPECT_FALSE(loaded->records[1].Offset);
    EXPECT_FALSE(loaded->records[1].End);
}

TEST_F(MessageListTest, ACorrectionKeepsTheRecognisedTextAndMarksTheAssistantsResults) {
    MessageList list("20261222223007");
    list.AddRecord("I red it.", "Lo rojo.", "en-US", "es-ES", 900, 0.0, 900.0);
    // Indexes count from 0, so with one record 1 is the first invalid index. The throw must come
    // before any write.
    EXPECT_THROW(list.CorrectRecord(1, "x", "y"), std::out_of_range);
    EXPECT_FALSE(ReadData("20261222223007")) << "nothing was written";
    list.CorrectRecord(0, "I read it.", "Lo leí.");
    EXPECT_TRUE(list.Outdated().empty()) << "no summary or to-do list to mark";
    list.SetSummary("One line.");
    list.CorrectRecord(0, "I read it all.", "Lo leí todo.");
    // The list has no tasks, so the summary alone is marked. No Save follows, so the values read
    // after Restart also show that CorrectRecord writes the file itself.
    EXPECT_EQ(list.Outdated(), std::vector<std::string>{"summary"});
    Restart();
    auto loaded = MessageList::Load("20261222223007");
    ASSERT_EQ(loaded->records.size(), 1u);
    EXPECT_EQ(loaded->records[0].Source, "I read it all.");
    EXPECT_EQ(loaded->records[0].Translate, "Lo leí todo.");
    EXPECT_EQ(loaded->records[0].Recognized, "I red it.") << "the first recognised text, not an earlier correction";
    EXPECT_EQ(loaded->Outdated(), std::vector<std::string>{"summary"});
}

TEST_F(MessageListTest, SavedListRoundTripsThroughItsFile) {
    MessageList list("20261222223005");
    list.AddRecord("Hello \"there\"", "你好", "en-US", "zh-CN", 1234.5);
    EXPECT_TRUE(list.Dirty());
    EXPECT_FALSE(ReadData("20261222223005")); // AddRecord does not save
    list.AddRecord("back\\slash", "", "en-US", "zh-CN", 10);
    list.AddTask(true, "GetTask");
    list.AddTask(false, "Write notes");
    list.UpdateTask(1, true);
    list.SetSummary("Greetings.");
    ASSERT_TRUE(list.Save());

    // Records and tasks are encoded twice, first as JSON arrays and then as strings in the outer
    // object. A quote in a text becomes \" in the inner text and \\\" in the file; a single
    // backslash becomes two, then four. Durations are doubles, so 10 is written as 10.0.
    EXPECT_EQ(ReadData("20261222223005"),
              R"({"records":"[{\"Source\":\"Hello \\\"there\\\"\",\"Translate\":\"你好\",\"SourceLanguage\":\"en-US\",)"
              R"(\"TranslateLanguage\":\"zh-CN\",\"Duration\":1234.5},{\"Source\":\"back\\\\slash\",\"Translate\":\"\",)"
              R"(\"SourceLanguage\":\"en-US\",\"TranslateLanguage\":\"zh-CN\",\"Duration\":10.0}]",)"
              R"("tasks":"[{\"IsDone\":true,\"Content\":\"GetTask\"},{\"IsDone\":true,\"Content\":\"Write notes\"}]",)"
              R"("summary":"Greetings."})");

    Restart();
    auto loaded = MessageList::Load("20261222223005");
    ASSERT_EQ(loaded->records.size(), 2u);
    EXPECT_EQ(loaded->records[0].Source, "Hello \"there\"");
    EXPECT_EQ(loaded->records[0].Duration, 1234.5);
    EXPECT_EQ(loaded->records[1].Source, "back\\slash");
    ASSERT_EQ(loaded->tasks.size(), 2u);
    EXPECT_TRUE(loaded->tasks[1].IsDone);
    EXPECT_EQ(loaded->tasks[1].Content, "Write notes");
    EXPECT_EQ(loaded->summary(), "Greetings.");
    EXPECT_EQ(loaded->RecordID(), "20261222223005");
    // Dirty is true straight after loading, so it can't be read as a sign that the list differs
    // from its file.
    EXPECT_TRUE(loaded->Dirty());
}

TEST_F(MessageListTest, CurrentFormLoadsAndSavesToTheSameText) {
    Install("message-current-form.json", "20250101080000");
    auto list = MessageList::Load("20250101080000");
    ASSERT_EQ(list->records.size(), 2u);
    EXPECT_EQ(list->records[1].Source, "好的");
    ASSERT_EQ(list->tasks.size(), 3u);
    EXPECT_EQ(list->tasks[1].Content, "Send the \\ minutes");
    EXPECT_EQ(list->summary(), "A short \"kick-off\".");
    // Checked before Save as well as after: loading a file already in the current form must leave
    // its bytes alone.
    EXPECT_EQ(ReadData("20250101080000"), FixtureText("message-current-form.json"));
    list->Save();
    EXPECT_EQ(ReadData("20250101080000"), FixtureText("message-current-form.json"));
}

// Texts stored as null stay null when the file is written again, and count as empty in
// the export layouts.
TEST_F(MessageListTest, NullTextsSurviveARewriteAndExportAsEmpty) {
    Install("message-with-nulls.json", "20250101090000");
    auto list = MessageList::Load("20250101090000");
    ASSERT_EQ(list->records.size(), 1u);
    EXPECT_FALSE(list->records[0].Translate.has_value());
    EXPECT_EQ(list->summary(), ""); // a null summary reads as none
    EXPECT_EQ(ReadData("20250101090000"), FixtureText("message-with-nulls.json"));
    list->Save();
    EXPECT_EQ(ReadData("20250101090000"), FixtureText("message-with-nulls.json"));
    // The null translation still takes its line: "Hi", an empty line for the translation, then the
    // blank line that closes the entry.
    EXPECT_EQ(list->GetExportText(), "Hi\n\n\n");
    EXPECT_EQ(list->GetExportTask(), "\u00d7  \n");
}

TEST_F(MessageListTest, OlderFormIsReadAndRewrittenInTheCurrentForm) {
    Install("message-older-form.json", "20240301120000");
    auto list = MessageList::Load("20240301120000");
    ASSERT_EQ(list->records.size(), 2u);
    EXPECT_EQ(list->records[1].Source, "How are \"you\"?");
    EXPECT_EQ(list->records[1].Duration, 950.5);
    EXPECT_TRUE(list->tasks.empty());
    EXPECT_EQ(list->summary(), "");
    // No Save was called, so Load itself has converted the file.
    auto rewritten = ReadData("20240301120000");
    ASSERT_TRUE(rewritten);
    auto data = platform::text::FromJson<data::DataJSON>(*rewritten);
    // The whole older file is the records array, and becomes the records string. Parsing it as
    // ordered JSON keeps the key order, so both sides differ in nothing but whitespace before the
    // dump.
    EXPECT_EQ(data.records, platform::text::Dump(platform::text::OrderedJson::parse(FixtureText("message-older-form.json"))));
    EXPECT_EQ(data.tasks, "[]");
    EXPECT_EQ(data.summary, "");
}

TEST_F(MessageListTest, FileOfNeitherFormIsKeptAsideNeverOverwritten) {
    struct Case {
        const char* fixture;
        std::size_t records;
    };
    // The partial file's utterances were read before its task list failed.
    const Case cases[] = {{"message-neither-form.json", 0}, {"message-partial.json", 2}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Install(c.fixture, "20240301120000");
        LogCapture log;
        auto list = MessageList::Load("20240301120000");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->records.size(), c.records);
        EXPECT_TRUE(list->tasks.empty());
        EXPECT_EQ(list->summary(), "");
        EXPECT_TRUE(log.Has("in neither form"));
        EXPECT_EQ(log.Count(DataPath("20240301120000").string() + " cannot be read", true), 1);
        // The original bytes are already under the .unreadable name when Load returns, before any
        // save could replace them.
        EXPECT_EQ(ReadData("20240301120000.unreadable"), FixtureText(c.fixture));
        // A later save of what was read writes a new file, the kept one stays.
        list->records.push_back({"new", "neu", "en-US", "de-DE", 1});
        list->Save();
        EXPECT_EQ(ReadData("20240301120000.unreadable"), FixtureText(c.fixture));
        // Both cases share one id, so the kept copy is removed to stop it from standing in for the
        // next case's.
        std::filesystem::remove(DataPath("20240301120000.unreadable"));
    }
}

TEST_F(MessageListTest, MissingFileGivesAnEmptyListWithTheId) {
    auto list = MessageList::Load("20990101000000");
    EXPECT_EQ(list->RecordID(), "20990101000000");
    EXPECT_TRUE(list->records.empty());
    EXPECT_TRUE(list->Dirty());
    // Loading an unknown id must not create a file for it.
    EXPECT_FALSE(ReadData("20990101000000"));
}

TEST_F(MessageListTest, DataFolderPathIsDroppedFromTheName) {
    Install("message-older-form.json", "20240301120000");
    auto list = MessageList::Load((fixture.Profile().DataDir() / "20240301120000").string());
    EXPECT_EQ(list->RecordID(), "20240301120000");
    EXPECT_EQ(list->records.size(), 2u);
}

TEST_F(MessageListTest, TaskIndexOutsideTheListIsAnErrorAndChangesNothing) {
    MessageList list("20261222223005");
    list.AddRecord("a", "b", "en-US", "zh-CN", 1);
    list.AddTask(true, "GetTask");
    // This compares correctly whether or not a file exists yet, since two empty optionals are
    // equal.
    auto before = ReadData("20261222223005");
    EXPECT_THROW(list.UpdateTask(1, true), std::out_of_range);
    EXPECT_THROW(list.UpdateTask(-1, true), std::out_of_range);
    EXPECT_EQ(ReadData("20261222223005"), before);
    EXPECT_TRUE(list.tasks[0].IsDone);
}

TEST_F(MessageListTest, SaveInterruptedBeforeTheReplaceKeepsTheOldFile) {
    MessageList list("20261222223005");
    list.AddRecord("first", "一", "en-US", "zh-CN", 1);
    ASSERT_TRUE(list.Save());
    auto before = ReadData("20261222223005");
    list.AddRecord("second", "二", "en-US", "zh-CN", 1);
    // The hook throws after the new text is prepared but before it takes the old file's place, as
    // a crash at that point would.
    data::LocalData::SetBeforeReplaceForTests([] { throw std::runtime_error("power lost"); });
    EXPECT_THROW(list.Save(), std::runtime_error);
    EXPECT_THROW(list.SetSummary("x"), std::runtime_error);
    data::LocalData::ResetForTests();
    EXPECT_EQ(ReadData("20261222223005"), before);
}

TEST(MessageListText, ExportLayouts) {
    MessageList empty("x");
    EXPECT_EQ(empty.GetAllText(), "");
    EXPECT_EQ(empty.GetExportText(), "");
    EXPECT_EQ(empty.GetExportTask(), "");

    MessageList one("x");
    one.records.push_back({"Hello", "", "en-US", "zh-CN", 1});
    EXPECT_EQ(one.GetExportText(), "Hello\n\n\n");
    // GetAllText joins the source texts alone, each followed by a space, including the last.
    EXPECT_EQ(one.GetAllText(), "Hello ");

    MessageList two("x");
    two.records.push_back({"Hello", "你好", "en-US", "zh-CN", 1});
    two.records.push_back({"谢谢", "Thanks", "zh-CN", "en-US", 1});
    EXPECT_EQ(two.GetAllText(), "Hello 谢谢 ");
    EXPECT_EQ(two.GetExportText(), "Hello\n你好\n\n谢谢\nThanks\n\n");

    two.tasks.push_back({true, "GetTask"});
    // The GetTask entry gives no line. Being done is not the reason, as the done task added below
    // does get one.
    EXPECT_EQ(two.GetExportTask(), "");
    two.tasks.push_back({false, "Call Anna"});
    EXPECT_EQ(two.GetExportTask(), "\u00D7  Call Anna\n");
    two.tasks.push_back({true, ""});
    EXPECT_EQ(two.GetExportTask(), "\u00D7  Call Anna\n\u221A  \n");
}

} // namespace
} // namespace parlivo::test
