/*
 * Writes archives with ZipWriter into a temporary folder and reads them back through libzip, so
 * the checks do not depend on the writer's own view of its output. Entries are added first and the
 * archive appears at its path with Finish. The failure cases show which step reports a problem and
 * what is left on disk afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <zip.h>

#include "platform/store/Files.h"
#include "platform/text/ZipWriter.h"
#include "support/TestSupport.h"

namespace parlivo::platform::text {
namespace {

// Every entry of an archive, read back through libzip.
std::map<std::string, std::string> ReadZip(const std::filesystem::path& path) {
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
    // An archive that cannot be opened gives an empty map, so callers check the number of entries
    // before their contents.
    if (!z) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        entries[st.name] = data;
    }
    zip_close(z);
    return entries;
}

TEST(ZipWriter, WritesTextAndFileEntries) {
    test::TempDir dir;
    std::string audio(10000, '\0');
    // The narrowed product wraps and runs through all 256 byte values, since 7 and 256 share no
    // factor. Zero bytes and line ends are among them, so a copy that treats the data as text
    // would differ.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
    // The unnamed stream closes at the end of this statement, so the data is on disk before
    // AddFile reads it.
    std::ofstream(dir / "a.mp3", std::ios::binary) << audio;

    ZipWriter zip(dir / "x_export.zip");
    zip.AddText("会议_export.txt", "Hello\n你好\n\n");
    zip.AddFile("x_export.wav", dir / "a.mp3");
    zip.Finish();

    auto entries = ReadZip(dir / "x_export.zip");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries["会议_export.txt"], "Hello\n你好\n\n");
    EXPECT_EQ(entries["x_export.wav"], audio);
}

TEST(ZipWriter, MissingSourceFailsAtAddAndTheEarlierEntriesCanStillBeWritten) {
    test::TempDir dir;
    ZipWriter zip(dir / "x.zip");
    zip.AddText("x_export.txt", "text");
    try {
        zip.AddFile("x_export.wav", dir / "missing.mp3");
        FAIL() << "added a missing file";
    } catch (const ZipError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.mp3"), std::string::npos);
    }
    zip.Finish();
    auto entries = ReadZip(dir / "x.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["x_export.txt"], "text");
}

TEST(ZipWriter, UnfinishedArchiveLeavesTheEarlierFile) {
    test::TempDir dir;
    {
        ZipWriter zip(dir / "x.zip");
        zip.AddText("a.txt", "first");
        zip.Finish();
    }
    {
        ZipWriter zip(dir / "x.zip");
        // The writer goes out of scope without Finish, so the archive from the first block must
        // survive.
        zip.AddText("b.txt", "second");
    }
    auto entries = ReadZip(dir / "x.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["a.txt"], "first");
}

TEST(ZipWriter, RefusesNamesThatLeaveTheFolder) {
    test::TempDir dir;
    ZipWriter zip(dir / "x.zip");
    for (const char* name : {"../evil.txt", "/etc/passwd", "a/../../b", "a\\b", "", "a//b"}) {
        EXPECT_THROW(zip.AddText(name, "x"), std::invalid_argument) << name;
    }
    zip.AddText("folder/ok.txt", "x");
}

TEST(ZipWriter, AFailedWriteIsReported) {
    test::TempDir dir;
    // Neither the constructor nor AddText reports the missing folder. Finish does, and a second
    // call must throw again instead of passing as done.
    ZipWriter zip(dir / "no-such-folder" / "x.zip");
    zip.AddText("a.txt", "x");
    EXPECT_THROW(zip.Finish(), ZipError);
    EXPECT_THROW(zip.Finish(), ZipError);
}

} // namespace
} // namespace parlivo::platform::text
