/*
 * Runs the layer checker on the real source tree and then on tiny trees written to temporary
 * folders. The first test keeps the app's includes in order; the others prove that the checker
 * notices each kind of breach and stays quiet on allowed code. CheckLayers returns plain lines of
 * text, so the tests compare the number of lines and look for a telling piece in each.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "LayerCheck.h"
#include "support/TestSupport.h"

using parlivo::test::CheckLayers;
using parlivo::test::TempDir;
namespace fs = std::filesystem;

namespace {

// One problem per line, so a failed check prints the checker's whole report and not just a count.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// The environment variable wins over the path compiled in under the same name, which lets a built
// test run against a tree that has moved. The macro is not expanded inside the quoted name, so the
// two do not clash.
fs::path SourceDir() {
    const char* dir = std::getenv("PARLIVO_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::path(PARLIVO_SOURCE_DIR);
}

} // namespace

// The app's own tree keeps the order; the only upward includes are the listed ones.
TEST(LayerOrder, TheSourceTreeIncludesOnlyDownwardOrAllowed) {
    // The allow-list is checked along with the tree: an entry whose include has since been removed
    // fails this test too.
    auto problems = CheckLayers(SourceDir() / "src", SourceDir() / "tests/unit/layers/upward-includes.txt");
    EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// The checker on a tiny tree: each case adds files and an allow-list and names the
// problems it must report (by a piece of each line), or none.
TEST(LayerOrder, TheCheckerReportsEachKindOfBreach) {
    // The pieces in expected may match the reported lines in any order, but their number has to
    // equal the number of problems.
    struct Case {
        const char* name;
        std::map<std::string, std::string> files; // path under src -> text
        std::string allowList;
        std::vector<std::string> expected; // one piece per expected problem
    };
    const std::string clean = "#include \"data/Store.h\"\n#include <vector>\n#include \"Local.h\"\n";
    std::vector<Case> cases = {
        {"downward and same-layer includes pass",
         {{"ui/View.cpp", "#include \"ui/View.h\"\n#include \"speech/Player.h\"\n#include \"platform/engine/Log.h\"\n"},
          {"speech/Player.cpp", clean},
          {"main.cpp", "#include \"screens/Home.h\"\n"}},
         "",
         {}},
        {"a new upward include fails, naming file, line and layers",
         {{"speech/Player.cpp", clean + "#include \"ui/Toast.h\"\n"}},
         "",
         {"src/speech/Player.cpp:4: speech includes \"ui/Toast.h\" of ui, which is above it"}},
        {"spacing and a commented-out include",
         {{"data/Store.cpp", "  #  include  \"app/Game.h\"\n// #include \"screens/Home.h\"\n"}},
         "",
         {"src/data/Store.cpp:1: data includes \"app/Game.h\""}},
        {"an allowed upward include passes",
         {{"speech/Player.cpp", "#include \"app/Game.h\"\n"}},
         "# comment line\nspeech/Player.cpp app/Game.h   Game.AddToQueue for a finished record # why\n",
         {}},
        {"the entry allows that file only",
         {{"speech/Player.cpp", "#include \"app/Game.h\"\n"}, {"speech/Other.cpp", "#include \"app/Game.h\"\n"}},
         "speech/Player.cpp app/Game.h Game.AddToQueue\n",
         {"src/speech/Other.cpp:1: speech includes \"app/Game.h\""}},
        {"an entry without the call it serves",
         {{"speech/Player.cpp", "#include \"app/Game.h\"\n"}},
         "speech/Player.cpp app/Game.h\n",
         {"upward-includes.txt:1: speech/Player.cpp app/Game.h: an entry names", "src/speech/Player.cpp:1:"}},
        {"a stale entry",
         {{"speech/Player.cpp", clean}},
         "speech/Player.cpp app/Game.h Game.AddToQueue\n",
         {"upward-includes.txt:1: speech/Player.cpp no longer includes app/Game.h"}},
        {"an entry for a downward include",
         {{"ui/View.cpp", "#include \"speech/Player.h\"\n"}},
         "ui/View.cpp speech/Player.h Player.Play\n",
         {"upward-includes.txt:1: ui/View.cpp -> speech/Player.h is not an upward include"}},
        {"a lower layer's declaration defined higher up",
         {{"services/Failure.h", "namespace parlivo::services {\nvoid RaiseFail();\n}\n"},
          {"app/Game.cpp", "#include \"services/Failure.h\"\nnamespace parlivo::app {\n}\n"
                           "namespace parlivo::services {\nvoid RaiseFail() {}\n}\n"}},
         "",
         {"src/app/Game.cpp:4: app defines names of the services namespace"}},
        {"forward declarations in headers and the own or a higher namespace pass",
         {{"screens/Home.h", "namespace parlivo::speech {\nclass MainController;\n}\n"},
          {"speech/Player.cpp", "namespace parlivo::speech::detail {\n}\n"},
          {"main.cpp", "namespace parlivo::app {\n}\n"}},
         "",
         {}},
        {"the platform cannot be allowed anything above it",
         {{"platform/engine/Loop.cpp", "#include \"app/Game.h\"\n"}},
         "platform/engine/Loop.cpp app/Game.h Game.Tick\n",
         {"upward-includes.txt:1: platform/engine/Loop.cpp: the platform includes nothing above it",
          "src/platform/engine/Loop.cpp:1: platform includes \"app/Game.h\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files of one tree cannot cause problems in the next.
        TempDir dir;
        for (const auto& [path, text] : c.files) {
            // Opening a file for writing does not create its folders, so they have to exist first.
            fs::create_directories((dir / "src" / path).parent_path());
            // The temporary stream is closed at the end of the statement, so the text is on disk
            // before CheckLayers reads it.
            std::ofstream(dir / "src" / path) << text;
        }
        // Written even when the list is empty, as a missing file would count as a problem of its
        // own. The name matters too: the expected messages begin with it.
        std::ofstream(dir / "upward-includes.txt") << c.allowList;
        auto problems = CheckLayers(dir / "src", dir / "upward-includes.txt");
        // A wrong count ends the whole test, including the cases after this one; the printed
        // report shows what was found.
        ASSERT_EQ(problems.size(), c.expected.size()) << Joined(problems);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            bool found = false;
            for (const auto& p : problems) found = found || p.find(c.expected[i]) != std::string::npos;
            EXPECT_TRUE(found) << "missing: " << c.expected[i] << "\ngot:\n" << Joined(problems);
        }
    }
}

// The empty src folder is needed: without it the failed listing would add a second problem and the
// count of one would not hold.
TEST(LayerOrder, AMissingAllowListIsAProblem) {
    TempDir dir;
    fs::create_directories(dir / "src");
    auto problems = CheckLayers(dir / "src", dir / "absent.txt");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("cannot read the allow-list"), std::string::npos);
}
