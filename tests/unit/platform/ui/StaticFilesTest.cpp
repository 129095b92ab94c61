/*
 * Lays out a small web folder, asks StaticFiles for a range of request paths and compares the file
 * and content type it finds. Page files come from the temporary folder, while paths under /assets/
 * map to the real resource root. Anything else, including folders and paths that climb out, has to
 * give no result.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/store/Resources.h"
#include "platform/ui/StaticFiles.h"
#include "support/TestSupport.h"

using namespace parlivo::platform;
using parlivo::test::TempDir;

TEST(StaticFiles, ServesThePageAndTheAssetFoldersAndNothingElse) {
    TempDir dir;
    std::filesystem::create_directories(dir / "web" / "lib");
    std::ofstream(dir / "web" / "index.html") << "<!doctype html>";
    std::ofstream(dir / "web" / "subtitles.html") << "<!doctype html>";
    std::ofstream(dir / "web" / "lib" / "app.js") << "//";
    // Lies right beside the web folder, so a single step up from it would reach an existing file.
    // A refusal therefore cannot be put down to the file being absent.
    std::ofstream(dir / "secret.txt") << "not served";
    ui::StaticFiles files(dir / "web");
    auto assets = store::Resources::Root();

    struct Case {
        std::string path;
        std::filesystem::path file; // empty: not found
        std::string type;
    };
    for (auto& c : std::vector<Case>{
             {"/", dir / "web" / "index.html", "text/html; charset=utf-8"},
             {"/subtitles", dir / "web" / "subtitles.html", "text/html; charset=utf-8"},
             {"/subtitles/", {}, ""},
             {"/lib/app.js", dir / "web" / "lib" / "app.js", "text/javascript; charset=utf-8"},
             {"/assets/i18n/en.json", assets / "i18n" / "en.json", "application/json"},
             {"/lib", {}, ""},                      // a folder
             {"/missing.html", {}, ""},
             {"/../secret.txt", {}, ""},
             {"/lib/../../secret.txt", {}, ""},
             {"/assets/../secret.txt", {}, ""},
             {"/assets/i18n/../../../secret.txt", {}, ""},
             {"/assets/UI/CommonLockUILayout.uxml", {}, ""}, // layouts are not for the page
             {"/assets/", {}, ""},
             {"", {}, ""},
             {"index.html", {}, ""},                // not a path
         }) {
        auto found = files.Find(c.path);
        if (c.file.empty()) {
            EXPECT_FALSE(found) << c.path << " gave " << found->path;
        } else {
            ASSERT_TRUE(found) << c.path;
            // Both sides are made canonical because the temporary folder may be reached through a
            // symbolic link, which would make equal files compare as different.
            EXPECT_EQ(std::filesystem::weakly_canonical(found->path), std::filesystem::weakly_canonical(c.file)) << c.path;
            EXPECT_EQ(found->contentType, c.type) << c.path;
        }
    }
}
