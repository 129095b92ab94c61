// parlivo-speech models: the model store at a terminal.
//   list                 the models in the hub's cache and the --models folder
//   pull NAME            fetches a model (org/name[@revision], or tiny, base, small), with a
//                        progress bar on a terminal and one final line otherwise
//   info NAME            what a pull would download, asked of the hub
//   remove NAME          deletes the cache's copy
#include "ModelsCommand.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"

namespace parlivo::tools {

const char* ModelsUsage =
    "       parlivo-speech models list|pull NAME|info NAME|remove NAME [--models DIR] [--files F,F...] [--verbose]\n"
    "                      NAME: org/name[@revision], or tiny, base, small for openai/whisper-*\n"
    "                      (a chat model's files for SmolLM, Qwen, Llama and *-Instruct repositories)\n";

namespace {
using namespace parlivo::platform::models;

// Set by SIGINT or SIGTERM during a pull, and handed to Fetch by address so that the download can
// stop early.
std::atomic<bool> g_cancel{false};
void OnInterrupt(int) { g_cancel = true; }

std::string Mb(std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

// Empty parts are dropped: "a,,b," gives a and b. The end of the string counts as a last comma,
// which moves start to size + 1 and ends the loop, so a text without commas yields itself and an
// empty one yields nothing.
std::vector<std::string> SplitComma(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        if (comma > start) out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// The bar's fill is rounded but the percentage is cut off, so at 0.999 all 30 cells are filled
// while the number still says 99%. The carriage return redraws the same line, and the file name is
// both padded and cut to 24 characters so that a shorter name overwrites a longer one.
void Bar(const FetchProgress& p) {
    double fraction = p.Total ? static_cast<double>(p.Done) / static_cast<double>(p.Total) : 0;
    int width = 30, filled = static_cast<int>(fraction * width + 0.5);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(static_cast<std::size_t>(width), '-');
    std::fprintf(stderr, "\r%3d%% [%s] %s / %s  %.1f MB/s  %-24.24s", static_cast<int>(fraction * 100), bar.c_str(),
                 Mb(p.Done).c_str(), Mb(p.Total).c_str(), p.BytesPerSecond / 1e6, p.File.c_str());
    std::fflush(stderr);
}

} // namespace

int ModelsCommand(int argc, char** argv) {
    // Without a subcommand this is empty, and the check after the loop refuses it along with
    // unknown words.
    std::string sub = argc >= 3 ? argv[2] : "";
    std::string name, folder, files;
    bool verbose = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        // An option that is last on the line has no value, so it fails this test and is reported
        // as unexpected below. So is a second NAME.
        if ((a == "--models" || a == "--files") && i + 1 < argc) {
            (a == "--models" ? folder : files) = argv[++i];
        } else if (a == "--verbose") {
            verbose = true;
        } else if (!a.empty() && a[0] != '-' && name.empty()) {
            name = a;
        } else {
            std::cerr << "parlivo-speech: models: unexpected argument \"" << a << "\"\n" << ModelsUsage;
            return 2;
        }
    }
    if (sub != "list" && sub != "pull" && sub != "info" && sub != "remove") {
        std::cerr << "parlivo-speech: models needs list, pull, info or remove\n" << ModelsUsage;
        return 2;
    }
    if (sub != "list" && name.empty()) {
        std::cerr << "parlivo-speech: models " << sub << " needs a model NAME\n" << ModelsUsage;
        return 2;
    }
    // The store's own failures are printed here once; its log lines only with --verbose.
    if (!verbose) platform::Log::SetStderrLevel(platform::LogLevel::Error);
    // The store is constructed right after this, so the static default has to be in place first.
    if (!folder.empty()) ModelStore::SetDefaultUserFolder(folder);
    ModelStore store;

    if (sub == "list") {
        auto models = store.List();
        if (models.empty()) {
            std::cout << "no models in " << store.Options().HubCache.string()
                      << (folder.empty() ? "" : " or " + folder) << "\n";
            return 0;
        }
        for (auto& m : models) {
            // A commit hash is shortened to 12 characters, while a branch or tag is shown whole.
            // The strings made here are temporaries, but they live until printf returns, so their
            // c_str() pointers hold for the call.
            std::printf("%-36s %-14s %10s  %s\n", m.Repo.c_str(),
                        m.InUserFolder ? "(folder)" : (IsCommitHash(m.Revision) ? m.Revision.substr(0, 12) : m.Revision).c_str(),
                        Mb(m.Bytes).c_str(), m.Folder.c_str());
        }
        return 0;
    }

    // A name that cannot be parsed is a usage error and returns 2, while failures from the store
    // return 1.
    auto model = ParseModelName(name);
    if (!model) {
        std::cerr << "parlivo-speech: " << model.error().text << "\n";
        return 2;
    }
    if (sub == "remove") {
        if (auto removed = store.Remove(model->Repo); !removed) {
            std::cerr << "parlivo-speech: " << removed.error().text << "\n";
            return 1;
        }
        std::cout << "removed " << model->Repo << " from " << store.Options().HubCache.string() << "\n";
        return 0;
    }
    ModelFileSet set = FilesForRepo(model->Repo);
    // A list given with --files replaces the repository's usual set entirely, and each file in it
    // becomes required.
    if (!files.empty()) set = {SplitComma(files), {}};
    // The default revision is left out: a model at main shows as org/name, one at v2 as
    // org/name@v2.
    std::string label = model->Repo + (model->Revision == "main" ? "" : "@" + model->Revision);

    if (sub == "info") {
        auto remote = store.Probe(model->Repo, set.Required, set.Optional, model->Revision);
        if (!remote.Result.Ok()) {
            std::cerr << "parlivo-speech: " << remote.Result.Message << "\n";
            return 1;
        }
        int present = 0;
        // Exists is a bool added as 0 or 1, so files the hub does not have are left out of the
        // count.
        for (auto& f : remote.Files) present += f.Exists;
        std::cout << label << " at " << remote.Commit.substr(0, 12) << ": " << Mb(remote.TotalBytes) << " in " << present
                  << " files, " << Mb(remote.MissingBytes) << " to download\n";
        return 0;
    }

    // pull
    bool terminal = ::isatty(STDERR_FILENO);
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    bool drew = false;
    auto progress = [&](const FetchProgress& p) {
        // With no total there is no fraction to draw. drew remembers whether a bar was shown,
        // since Bar leaves the cursor on its line and only then is a line break needed after the
        // fetch.
        if (!terminal || p.Total == 0) return;
        Bar(p);
        drew = true;
    };
    auto start = std::chrono::steady_clock::now();
    auto r = store.Fetch(model->Repo, set.Required, set.Optional, model->Revision, progress, &g_cancel);
    if (drew) std::fprintf(stderr, "\n");
    if (!r.Ok()) {
        std::cerr << "parlivo-speech: " << r.Message << "\n";
        return r.Error == FetchError::Cancelled ? 130 : 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.Downloaded == 0) {
        std::cout << label << ": already here, in " << r.Folder.string() << "\n";
    } else {
        char speed[32];
        // This is the average over the whole Fetch call, not the bar's momentary rate: 50000000
        // bytes in 10 s give 5.0 MB/s. The condition avoids dividing by zero.
        std::snprintf(speed, sizeof speed, "%.1f MB/s", seconds > 0 ? static_cast<double>(r.Downloaded) / 1e6 / seconds : 0.0);
        std::cout << label << ": " << Mb(r.Downloaded) << " fetched in " << static_cast<int>(seconds + 0.5) << " s (" << speed
                  << "), in " << r.Folder.string() << "\n";
    }
    return 0;
}

} // namespace parlivo::tools
