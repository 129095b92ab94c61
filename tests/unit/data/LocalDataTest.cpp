/*
 * Checks LocalData's contract for saving and loading named texts in the profile's data folder. A
 * save replaces the whole file or leaves the old one untouched, a failure reaches the caller as an
 * exception, and a name may not point outside the folder. A hook that runs just before the replace
 * stands in for a crash.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "DataFixture.h"
#include "data/LocalData.h"

namespace parlivo::test {
namespace {

using data::LocalData;

TEST_F(DataTest, LoadOfANameNeverSavedIsEmpty) { EXPECT_EQ(LocalData::LoadData("never-saved"), ""); }

TEST_F(DataTest, SaveReplacesTheWholeFileAndLogsThePathNotTheText) {
    LogCapture log;
    LocalData::SaveData("doc", "[{\"text\":\"words said in the meeting\"}]");
    LocalData::SaveData("doc", "[]");
    EXPECT_EQ(LocalData::LoadData("doc"), "[]");
    EXPECT_EQ(log.Count("=== save data ===" + DataPath("doc").string() + " (38 bytes)"), 1);
    EXPECT_EQ(log.Count("=== save data ===" + DataPath("doc").string() + " (2 bytes)"), 1);
    // A deleted conversation does not live on in the log.
    EXPECT_FALSE(log.Has("words said"));
    Restart();
    EXPECT_EQ(LocalData::LoadData("doc"), "[]");
}

TEST_F(DataTest, SaveInterruptedBeforeTheReplaceKeepsTheOldFile) {
    LocalData::SaveData("doc", "old text");
    LocalData::SetBeforeReplaceForTests([] { throw std::runtime_error("power lost"); });
    EXPECT_THROW(LocalData::SaveData("doc", "new text"), std::runtime_error);
    // Takes the throwing hook away again.
    LocalData::ResetForTests();
    EXPECT_EQ(LocalData::LoadData("doc"), "old text");
    // No temporary file is left behind either.
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(fixture.Profile().DataDir())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(DataTest, AFailedWriteReachesTheCaller) {
    std::filesystem::create_directory(DataPath("taken"));
    // The child keeps the folder from being empty, so a file cannot simply take its place.
    std::filesystem::create_directory(DataPath("taken") / "child");
    EXPECT_THROW(LocalData::SaveData("taken", "x"), std::runtime_error);
}

TEST_F(DataTest, NamesThatLeaveTheDataFolderAreRefused) {
    for (const char* name : {"../escape", "a/b", "", "..", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(LocalData::SaveData(name, "x"), std::invalid_argument);
        EXPECT_THROW(LocalData::LoadData(name), std::invalid_argument);
    }
    EXPECT_FALSE(std::filesystem::exists(fixture.Profile().Dir() / "escape"));
}

// A plain TEST opens no profile, so even a valid name fails, with runtime_error and not the
// invalid_argument of a refused name.
TEST(LocalDataWithoutProfile, SaysThereIsNoDataFolder) {
    EXPECT_THROW(LocalData::SaveData("doc", "x"), std::runtime_error);
    EXPECT_THROW(LocalData::LoadData("doc"), std::runtime_error);
}

} // namespace
} // namespace parlivo::test
