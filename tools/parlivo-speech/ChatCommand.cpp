// parlivo-speech chat: the on-device chat model at a terminal, for scripts and benchmarks.
// The answer streams to stdout as it forms; with --json one line comes instead, with the
// prompt's and the answer's token ids (the reference check compares them), the timings and
// the peak memory.
#include "ChatCommand.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/engine/Log.h"
#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/ChatModel.h"
#include "platform/neural/Kernels.h"
#include "platform/text/Json.h"

namespace parlivo::tools {

const char* ChatUsage =
    "       parlivo-speech chat [--model REPO|DIR] [--models DIR] [--threads N] [--max-tokens N] [--temperature T]\n"
    "                      [--top-p P] [--seed N] [--system TEXT] [--file FILE] [--json] [PROMPT]\n"
    "                      PROMPT, or the text of FILE (then PROMPT comes before it), is the user's message\n";

namespace {
using namespace parlivo::platform;

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. Generate receives its address through options.Cancel.
std::atomic<bool> g_cancel{false};
void OnInterrupt(int) { g_cancel = true; }

// Accepts the text only if all of it is a number within the inclusive range. "12x" fails because
// parsing stops at the x, "nan" fails both comparisons, and an overflowing value becomes infinite
// and exceeds high. The empty text needs its own test, because strtod leaves end on the
// terminating zero there, just as after a good number.
bool Number(const std::string& text, double low, double high, double& out) {
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && out >= low && out <= high;
}

} // namespace

int ChatCommand(int argc, char** argv) {
    std::string modelName = models::DefaultChatModel, folder, system, file, prompt;
    neural::ChatOptions options;
    bool json = false;
    int threads = 2;
    // Returns 2 for wrong arguments; failures while fetching, loading or generating return 1.
    auto fail = [](const std::string& why) {
        std::cerr << "parlivo-speech: chat: " << why << "\n" << ChatUsage;
        return 2;
    };
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        double n = 0;
        if (a == "--model" || a == "--models" || a == "--system" || a == "--file") {
            if (!value(v)) return fail(a + " needs a value");
            (a == "--model" ? modelName : a == "--models" ? folder : a == "--system" ? system : file) = v;
        } else if (a == "--threads") {
            // The range test comes first, so the cast to int sees only values that fit. The
            // comparison after it turns away fractions such as 2.5.
            if (!value(v) || !Number(v, 1, 64, n) || n != int(n)) return fail("--threads needs a whole number from 1 to 64");
            threads = int(n);
        } else if (a == "--max-tokens") {
            if (!value(v) || !Number(v, 1, 1e6, n) || n != int(n)) return fail("--max-tokens needs a whole number above 0");
            options.MaxTokens = int(n);
        } else if (a == "--temperature") {
            if (!value(v) || !Number(v, 0, 10, n)) return fail("--temperature needs a number from 0 to 10");
            options.Temperature = float(n);
        } else if (a == "--top-p") {
            // Number's bounds are inclusive, so zero has to be excluded separately.
            if (!value(v) || !Number(v, 0, 1, n) || n == 0) return fail("--top-p needs a number above 0, at most 1");
            options.TopP = float(n);
        } else if (a == "--seed") {
            // A double holds every 32-bit whole number exactly, so 4294967295 passes unchanged,
            // while 1.5 becomes 1 in the cast and is refused.
            if (!value(v) || !Number(v, 0, 4294967295.0, n) || n != double(std::uint32_t(n))) return fail("--seed needs a whole number");
            options.Seed = std::uint32_t(n);
        } else if (a == "--json") {
            json = true;
        } else if (!a.empty() && a[0] == '-') {
            // A prompt that begins with a dash ends up here, so such text has to come through
            // --file.
            return fail("unknown option " + a);
        } else if (prompt.empty()) {
            prompt = a;
        } else {
            return fail("more than one prompt given (quote it)");
        }
    }
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return fail("cannot read " + file);
        std::stringstream text;
        text << in.rdbuf();
        // The argument acts as the instruction above the file's text: "Sum up:" with a file
        // holding "abc" gives "Sum up:", an empty line, then "abc".
        prompt = prompt.empty() ? text.str() : prompt + "\n\n" + text.str();
    }
    if (prompt.empty()) return fail("no prompt");

    platform::Log::SetStderrLevel(platform::LogLevel::Error);
    neural::SetThreads(threads);
    std::error_code ec;
    std::filesystem::path modelFolder = modelName;
    // An existing folder wins over a repository of the same name, and then nothing is fetched. The
    // error_code overload reports an unreadable path as "not a directory" instead of throwing.
    if (!std::filesystem::is_directory(modelFolder, ec)) {
        auto name = models::ParseModelName(modelName);
        if (!name) return fail(name.error().text);
        // This is a static default, so it is set before the store is constructed.
        if (!folder.empty()) models::ModelStore::SetDefaultUserFolder(folder);
        models::ModelStore store;
        const auto& files = models::ChatModelFiles();
        auto fetched = store.Fetch(name->Repo, files.Required, files.Optional, name->Revision, {}, &g_cancel);
        if (!fetched.Ok()) {
            std::cerr << "parlivo-speech: " << fetched.Message << "\n";
            return 1;
        }
        modelFolder = fetched.Folder;
    }
    // The clock starts after the fetch, so load_seconds does not include a download.
    const auto loading = std::chrono::steady_clock::now();
    std::string why;
    auto model = neural::ChatModel::Load(modelFolder, &why);
    if (!model) {
        std::cerr << "parlivo-speech: " << modelFolder.string() << ": " << why << "\n";
        return 1;
    }
    const double loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count();

    std::vector<neural::ChatMessage> messages;
    if (!system.empty()) messages.push_back({"system", system});
    messages.push_back({"user", prompt});
    std::signal(SIGINT, OnInterrupt);
    options.Cancel = &g_cancel;
    const auto started = std::chrono::steady_clock::now();
    // A negative value means no text has arrived yet. The callback replaces it only once, and
    // first_text_seconds stays -1 if no piece ever came.
    double firstText = -1;
    auto result = model->Generate(messages, options, [&](const std::string& piece) {
        if (firstText < 0) firstText = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!json) std::cout << piece << std::flush;
    });
    if (!result.Error.empty()) {
        std::cerr << "parlivo-speech: " << result.Error << "\n";
        return 1;
    }
    if (!json) {
        std::cout << "\n";
        // 130 is the shell's convention for a program ended by SIGINT: 128 plus signal number 2.
        return result.FinishReason == "cancelled" ? 130 : 0;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    text::OrderedJson j;
    j["model"] = model->Name();
    j["threads"] = threads;
    // The ids are worked out from the same messages that Generate was given, so messages must stay
    // unchanged until here.
    j["prompt_ids"] = model->PromptIds(messages);
    j["ids"] = result.Tokens;
    j["text"] = result.Text;
    j["finish_reason"] = result.FinishReason;
    j["prompt_tokens"] = result.PromptTokens;
    j["completion_tokens"] = result.CompletionTokens;
    j["load_seconds"] = loadSeconds;
    j["prompt_seconds"] = result.PromptSeconds;
    j["generate_seconds"] = result.GenerateSeconds;
    j["first_text_seconds"] = firstText;
    j["prompt_tokens_per_second"] = result.PromptSeconds > 0 ? result.PromptTokens / result.PromptSeconds : 0.0;
    // The first new token comes from the prompt pass: the timed tokens are the ones after it.
    j["generated_tokens_per_second"] =
        result.GenerateSeconds > 0 && result.CompletionTokens > 1 ? (result.CompletionTokens - 1) / result.GenerateSeconds : 0.0;
    // Linux gives ru_maxrss in units of 1024 bytes, so 204800 is reported as 200.
    j["peak_rss_mb"] = usage.ru_maxrss / 1024.0;
    std::cout << text::Dump(j) << std::endl;
    return 0;
}

} // namespace parlivo::tools
