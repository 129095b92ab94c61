/*
 * Translates text from the command line or, line by line, from stdin. Parse fills Args, then one
 * of three backends is set up and wrapped in a single translate function: a model named by the
 * user, the neural engine along a route, or the offline engine. Results go to stdout as plain text
 * or as one JSON object per text, while progress, the route and errors go to stderr. SIGINT sets
 * g_cancel, which the fetches, the neural backends and the stdin loop share, and the exit code is
 * then 130. Bad arguments return 2 and a backend that cannot be set up returns 1.
 */
#include "TranslateCommand.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/models/ModelFiles.h"
#include "platform/models/ModelStore.h"
#include "platform/neural/Kernels.h"
#include "platform/neural/TranslationModel.h"
#include "platform/speech/NeuralTranslator.h"
#include "platform/speech/OfflineTranslator.h"
#include "platform/speech/TranslationModels.h"

namespace parlivo::tools {

const char* TranslateUsage =
    "       parlivo-speech translate [--engine neural|offline] [--model REPO|DIR] [--beam N] [--threads N] [--json]\n"
    "                      --from LOCALE --to LOCALE TEXT|-\n";

namespace {

using namespace parlivo::platform;
using speech::TranslationModels;

std::atomic<bool> g_cancel{false};
void OnInterrupt(int) { g_cancel = true; }

struct Args {
    std::string engine = "neural", model, from, to, text;
    int beam = 1, threads = 2;
    bool json = false;
};

// The error text doubles as the verdict: the checks after the loop only fill it in, and success
// means that it is still empty. It must therefore be empty on entry.
bool Parse(int argc, char** argv, Args& a, std::string& error) {
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto number = [&](int& out, int low, int high) {
            std::string v;
            if (!value(v)) return false;
            try {
                out = std::stoi(v);
            } catch (...) {
                // A value that is no number, or too large for int, is set just below the range, so
                // the test that follows rejects it with the same message as any other bad value.
                out = low - 1;
            }
            if (out < low || out > high) {
                error = arg + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
                return false;
            }
            return true;
        };
        bool ok = true;
        // A single "-" does not start with "--", so it falls through to the text branch, where
        // TranslateCommand later takes it to mean stdin.
        if (arg == "--engine") ok = value(a.engine);
        else if (arg == "--model") ok = value(a.model);
        else if (arg == "--from") ok = value(a.from);
        else if (arg == "--to") ok = value(a.to);
        else if (arg == "--beam") ok = number(a.beam, 1, 8);
        else if (arg == "--threads") ok = number(a.threads, 1, 64);
        else if (arg == "--json") a.json = true;
        else if (arg.starts_with("--")) {
            error = "unknown option " + arg;
            return false;
        } else if (a.text.empty()) a.text = arg;
        else {
            error = "one text at a time (quote it, or use - for lines on stdin)";
            return false;
        }
        if (!ok) return false;
    }
    // Only the first problem in this order is reported.
    if (a.engine != "neural" && a.engine != "offline") error = "--engine is neural or offline";
    else if (a.from.empty() || a.to.empty()) error = "--from and --to are needed";
    else if (a.text.empty()) error = "no text (use - to read lines from stdin)";
    else if (!a.model.empty() && a.engine != "neural") error = "--model is for the neural engine";
    return error.empty();
}

void Progress(const models::FetchProgress& p) {
    // Stays silent when stderr is not a terminal, so logs are not filled with redrawn lines, and
    // while the total is unknown.
    if (!::isatty(STDERR_FILENO) || p.Total == 0) return;
    std::fprintf(stderr, "\r%s  %5.1f / %5.1f MB", p.File.c_str(), p.Done / 1e6, p.Total / 1e6);
}

// Fetches what a direction needs, trying the candidates in order; false when nothing
// reachable serves it (the reason is printed).
bool FetchFor(const std::string& from, const std::string& to) {
    // Only NotAvailable leads to another round; any other failure, such as a cancelled fetch, ends
    // the search. The loop relies on Reachable offering a different candidate, or none, after such
    // a miss, as it would otherwise not end.
    while (auto candidate = TranslationModels::Reachable(from, to)) {
        if (TranslationModels::OnDevice(from, to)) return true;
        std::fprintf(stderr, "fetching %s\n", candidate->Repo.c_str());
        auto result = TranslationModels::Fetch(*candidate, Progress, &g_cancel);
        if (::isatty(STDERR_FILENO)) std::fprintf(stderr, "\n");
        if (result.Ok()) return true;
        std::fprintf(stderr, "%s\n", result.Message.c_str());
        if (result.Error != models::FetchError::NotAvailable) return false;
    }
    // With no candidate left to fetch, a model that is already on the device still serves the
    // direction.
    return TranslationModels::OnDevice(from, to).has_value();
}

// A model named on the command line: a folder, or a repository fetched by name (its
// family read from its config.json first).
Result<std::shared_ptr<const neural::TranslationModel>> NamedModel(const Args& a) {
    std::error_code ec;
    // A folder is loaded as it is, with no fetch and no look at its family here.
    if (std::filesystem::is_directory(a.model, ec)) return TranslationModels::LoadFolder(a.model, a.from, a.to);
    auto name = models::ParseModelName(a.model);
    if (!name) return name.error();
    models::ModelStore store;
    // The list of files to fetch depends on the family, so this small file is fetched alone first.
    // An unsuitable repository is then refused before its large files are downloaded.
    auto config = store.Fetch(name->Repo, {"config.json"}, {}, name->Revision, {}, &g_cancel);
    if (!config.Ok()) return Error{ErrorKind::Unavailable, config.Message};
    nlohmann::json json;
    std::ifstream in(config.Folder / "config.json");
    // With exceptions turned off, broken JSON gives a discarded value that is not an object. The
    // family then stays empty and the check below refuses the model.
    json = nlohmann::json::parse(in, nullptr, false);
    std::string family = json.is_object() ? json.value("model_type", "") : "";
    if (family != "marian" && family != "m2m_100" && family != "t5") {
        return Error{ErrorKind::Invalid, a.model + " is not a translation model this engine runs (model type \"" + family + "\")"};
    }
    const auto& files = models::TranslationFiles(family);
    auto result = store.Fetch(name->Repo, files.Required, files.Optional, name->Revision, Progress, &g_cancel);
    if (::isatty(STDERR_FILENO)) std::fprintf(stderr, "\n");
    if (!result.Ok()) return Error{ErrorKind::Unavailable, result.Message};
    return TranslationModels::LoadFolder(result.Folder.string(), a.from, a.to);
}

} // namespace

int TranslateCommand(int argc, char** argv) {
    Args a;
    std::string error;
    if (!Parse(argc, argv, a, error)) {
        std::cerr << "parlivo-speech translate: " << error << "\n" << TranslateUsage;
        return 2;
    }
    // Installed before any backend is set up, so an interrupt can stop a model download as well as
    // a translation.
    std::signal(SIGINT, OnInterrupt);
    neural::SetThreads(a.threads);

    // Every sentence goes through one of these.
    std::function<std::string(const std::string&, nlohmann::json&)> translate;
    // The lambdas stored in translate capture these by reference, so they are declared at function
    // level and outlive the branch that fills them.
    std::shared_ptr<const neural::TranslationModel> model;
    std::unique_ptr<speech::NeuralTranslator> translator;
    std::unique_ptr<speech::OfflineTranslator> offline;
    if (!a.model.empty()) {
        auto named = NamedModel(a);
        if (!named) {
            std::cerr << "parlivo-speech translate: " << named.error().text << "\n";
            return 1;
        }
        model = *std::move(named);
        if (!model->Translates(a.from, a.to)) {
            std::cerr << "parlivo-speech translate: " << a.model << " does not translate " << a.from << " into " << a.to << "\n";
            return 1;
        }
        // Only this backend adds token data to the JSON output; the other two ignore that
        // parameter.
        translate = [&](const std::string& text, nlohmann::json& out) {
            neural::TranslateOptions options;
            options.Beam = a.beam;
            options.Cancel = &g_cancel;
            auto r = model->Translate(text, a.from, a.to, options);
            out["tokens"] = r.Tokens;
            out["inputTokens"] = r.InputTokens;
            return r.Text;
        };
    } else if (a.engine == "neural") {
        // This first route only decides what to fetch. The route is asked for again afterwards
        // with the last flag off, and that second answer is the one used. This is why the results
        // of FetchFor are not checked: a failed fetch shows up as a different route or as none.
        auto route = speech::NeuralTranslator::RouteFor(a.from, a.to, false, true);
        if (route.Kind == speech::TranslationRoute::Kind::Direct && route.Legs[0] != "apertium") {
            FetchFor(a.from, a.to);
        } else if (route.Kind == speech::TranslationRoute::Kind::Pivot && route.Legs[0] != "apertium") {
            // A pivot goes through English and needs a model for each half: German to French
            // fetches German to English, then English to French.
            FetchFor(a.from, "en");
            FetchFor("en", a.to);
        }
        route = speech::NeuralTranslator::RouteFor(a.from, a.to, false, false);
        if (route.Kind == speech::TranslationRoute::Kind::None) {
            std::cerr << "parlivo-speech translate: no translation from " << a.from << " into " << a.to
                      << " on this device, and none the hub serves\n";
            return 1;
        }
        std::fprintf(stderr, "route: %s\n", route.Describe().c_str());
        speech::NeuralTranslator::Options options;
        options.Beam = a.beam;
        // Fetching was done above, so the time measured for each text does not include a download.
        options.FetchMissing = false;
        options.Cancel = &g_cancel;
        translator = std::make_unique<speech::NeuralTranslator>(a.from, std::vector<std::string>{a.to}, options);
        translate = [&](const std::string& text, nlohmann::json&) { return translator->Translate(text, a.from, a.to, true); };
    } else {
        auto started = speech::OfflineTranslator::Start(a.from, {a.to});
        if (started) offline = *std::move(started);
        // Two failures meet here: the engine did not start, leaving offline null, or it started
        // without this pair. The message tells them apart by testing started, whose value has been
        // moved out but which still says whether Start succeeded.
        if (!offline || !offline->Covers(a.to)) {
            std::cerr << "parlivo-speech translate: "
                      << (started ? "no offline pair from " + a.from + " into " + a.to : started.error().text) << "\n";
            return 1;
        }
        // The engine was started with a single target, so the first entry is the one wanted, and
        // its second member is the text.
        translate = [&](const std::string& text, nlohmann::json&) { return offline->TranslateAll(text).front().second; };
    }

    auto one = [&](const std::string& text) {
        nlohmann::json out;
        // The clock surrounds the translate call alone, leaving model loading and output out of
        // ms.
        auto began = std::chrono::steady_clock::now();
        auto translation = translate(text, out);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        if (a.json) {
            out["text"] = translation;
            out["ms"] = ms;
            // Invalid UTF-8 in the translation is replaced instead of making dump throw. The flush
            // lets a program reading through a pipe get each answer at once.
            std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
        } else {
            std::cout << translation << "\n" << std::flush;
        }
    };
    if (a.text == "-") {
        // The flag is tested before each read, so no new line is started after an interrupt. Empty
        // lines are passed on too, which gives each input line its own result.
        for (std::string line; !g_cancel && std::getline(std::cin, line);) one(line);
    } else {
        one(a.text);
    }
    return g_cancel ? 130 : 0;
}

} // namespace parlivo::tools
