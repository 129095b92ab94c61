/*
 * Exercises what is kept on disk: settings in SQLite, the profile folder with its lock, atomic
 * file writes, plain file names and resource lookup. Each test that touches files works in its own
 * temporary folder. Opening a profile takes a lock that is held as long as the object lives, so a
 * profile has to be closed before the same folder is opened again. A settings file that cannot be
 * read is moved aside and replaced, and the loss is reported once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/store/DamagedFiles.h"
#include "platform/store/Files.h"
#include "platform/store/Profile.h"
#include "platform/store/Resources.h"
#include "support/TestSupport.h"

using namespace parlivo::platform;
using parlivo::test::TempDir;

TEST(SettingsStore, ValuesSurviveReopeningAndTypesAreKeptApart) {
    TempDir dir;
    {
        // The block closes this profile before the reopening below, which would otherwise throw
        // ProfileInUse. It also makes the later values come from disk.
        auto profile = store::Profile::Open(dir / "p");
        auto& s = profile->Settings();
        s.SetString("firstLanguage", "Japanese");
        s.SetInt("count", 42);
        s.SetString("gone", "x");
        s.DeleteKey("gone");
    }
    auto profile = store::Profile::Open(dir / "p");
    auto& s = profile->Settings();
    EXPECT_EQ(s.GetString("firstLanguage", "Chinese"), "Japanese");
    EXPECT_EQ(s.GetInt("count"), 42);
    // The key exists but holds an integer, so reading it as a string gives the default and not
    // "42".
    EXPECT_EQ(s.GetString("count", "none"), "none");
    EXPECT_FALSE(s.HasKey("gone"));
    EXPECT_EQ(s.GetString("missing", "Chinese"), "Chinese");
    EXPECT_EQ(store::SettingsStore::Current(), &s);
}

TEST(Profile, FoldersAndFilesArePrivate) {
    TempDir dir;
    auto profile = store::Profile::Open(dir / "p");
    struct stat st {};
    ASSERT_EQ(::stat(profile->Dir().c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: the owner alone has access.
    EXPECT_EQ(st.st_mode & 0777, 0700);
    ASSERT_EQ(::stat(profile->DataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    ASSERT_EQ(::stat((profile->Dir() / "settings.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(Files, InterruptedAtomicWriteLeavesTheOldFile) {
    TempDir dir;
    auto file = dir / "TranslationRecord";
    store::WriteFileAtomic(file, "old");
    // The callback throws before the new content has taken the file's name, so a reader still
    // finds the old content.
    EXPECT_THROW(store::WriteFileAtomic(file, "new", [] { throw std::runtime_error("power cut"); }), std::runtime_error);
    EXPECT_EQ(store::ReadFile(file).value(), "old");
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 1) << "the temporary file is removed";
    store::WriteFileAtomic(file, "new");
    EXPECT_EQ(store::ReadFile(file).value(), "new");
    // The parent folder is not created on demand.
    EXPECT_THROW(store::WriteFileAtomic(dir / "no-such-folder" / "f", "x"), std::runtime_error);
}

TEST(Files, PlainNames) {
    for (auto [name, plain] : std::vector<std::pair<std::string, bool>>{
             {"20240101120000", true}, {"240101-120000-000.mp3", true}, {"", false}, {".", false},
             {"..", false}, {"../x", false}, {"a/b", false}, {"/etc/passwd", false}, {"a\\b", false}}) {
        // A plain name is a single path component: dots inside it are fine, but a lone . or .. and
        // either kind of slash are refused.
        EXPECT_EQ(store::IsPlainName(name), plain) << name;
    }
}

TEST(Resources, FindsByPathWithoutExtensionAndStaysInside) {
    TempDir dir;
    std::filesystem::create_directories(dir / "assets" / "config");
    store::WriteFileAtomic(dir / "assets" / "config" / "plugin_android.json", "{}");
    // This file really exists outside the root, so a failed lookup of ../secret shows it was
    // refused and not merely missing.
    store::WriteFileAtomic(dir / "secret.json", "{}");
    // The root is shared by the whole process, so it is remembered here and put back at the end.
    auto old = store::Resources::Root();
    store::Resources::SetRoot(dir / "assets");
    EXPECT_EQ(store::Resources::LoadText("config/plugin_android").value(), "{}");
    EXPECT_FALSE(store::Resources::LoadText("config/missing"));
    EXPECT_FALSE(store::Resources::Find("../secret"));
    // Two dots are allowed as long as the resolved path stays under the root.
    EXPECT_TRUE(store::Resources::Find("config/../config/plugin_android"));
    store::Resources::SetRoot(old);
}

namespace {

// Builds a real store and returns its raw bytes. The inner block closes the store before the file
// is read.
std::string SqliteStoreBytes(const std::filesystem::path& dir) {
    {
        store::SettingsStore s(dir / "source.sqlite");
        // 200 values of 100 characters make at least 20000 bytes, so cutting the file in half
        // loses real content.
        for (int i = 0; i < 200; ++i) s.SetString("key" + std::to_string(i), std::string(100, char('a' + i % 26)));
    }
    return store::ReadFile(dir / "source.sqlite").value();
}

} // namespace

TEST(SettingsStore, ADamagedStoreIsKeptAsideNamedAndReplacedByAFreshOne) {
    TempDir dir;
    const std::string real = SqliteStoreBytes(dir.Path());
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"truncated", real.substr(0, real.size() / 2)},
        {"random bytes", std::string("\x13\x9a\xff\x00garbage\x7f\x01", 14) + std::string(5000, '\xa5')},
        {"JSON", R"({"firstLanguage":"Japanese"})"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto folder = dir / c.what;
        std::filesystem::create_directories(folder);
        store::WriteFileAtomic(folder / "settings.sqlite", c.bytes);
        parlivo::test::LogCapture log;
        std::unique_ptr<store::Profile> profile;
        ASSERT_NO_THROW(profile = store::Profile::Open(folder));
        auto& s = profile->Settings();
        EXPECT_EQ(s.ReplacedDamagedFile(), folder / "settings.sqlite.unreadable");
        EXPECT_EQ(store::ReadFile(folder / "settings.sqlite.unreadable"), c.bytes) << "kept as it was";
        EXPECT_EQ(log.Count((folder / "settings.sqlite").string() + " cannot be read", true), 1) << "one line names it";
        // Taking the reports also clears them: every pass finds exactly one, although earlier
        // passes produced their own.
        auto reports = store::TakeDamageReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find((folder / "settings.sqlite").string()), std::string::npos);
        // The fresh store works and keeps what is written to it.
        s.SetString("firstLanguage", "Japanese");
        // The old profile must go first. Assigning the result of Open directly would open the
        // folder while the lock is still held, and throw.
        profile.reset();
        profile = store::Profile::Open(folder);
        EXPECT_EQ(profile->Settings().GetString("firstLanguage"), "Japanese");
        // The replacement opened cleanly this time, so nothing was set aside again.
        EXPECT_TRUE(profile->Settings().ReplacedDamagedFile().empty());
    }
}

TEST(Profile, OneProgramAtATimeHoldsAProfile) {
    TempDir dir;
    auto first = store::Profile::Open(dir / "p");
    try {
        // The lock also refuses a second open from the same process, which is why the message
        // names this test's own process id.
        auto second = store::Profile::Open(dir / "p");
        ADD_FAILURE() << "a second open of the same profile succeeded";
    } catch (const store::ProfileInUse& e) {
        std::string what = e.what();
        EXPECT_NE(what.find((dir / "p").string()), std::string::npos) << what;
        EXPECT_NE(what.find("process " + std::to_string(::getpid())), std::string::npos) << what;
    }
    // The note is stored where the next opener can read it, and it becomes part of that opener's
    // error message.
    first->SetHolderNote("its window is at http://127.0.0.1:8770/");
    try {
        store::Profile::Open(dir / "p");
        ADD_FAILURE() << "a second open of the same profile succeeded";
    } catch (const store::ProfileInUse& e) {
        EXPECT_NE(std::string(e.what()).find("its window is at http://127.0.0.1:8770/"), std::string::npos) << e.what();
    }
    // Another profile is free, and the lock goes with the program that held it.
    EXPECT_NO_THROW(store::Profile::Open(dir / "q"));
    first.reset();
    EXPECT_NO_THROW(store::Profile::Open(dir / "p"));
}
