/*
 * Turns argv into one AppOptions value, or into an Invalid error for the first problem met, and
 * keeps the options of the run in a file-local object. The parsing loop only collects values and
 * checks numbers; rules that tie flags together wait until it ends, because flags may come in any
 * order. ParseAppOptions does not store its result: the caller hands it to SetOptions, and until
 * then Options returns the defaults. The stored object has no lock, so SetOptions must run before
 * other threads read it.
 */
#include "app/AppOptions.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace parlivo::app {
namespace {
AppOptions g_options;

// Keeps empty fields so that the caller can refuse them: "en,de" gives two entries, "en," gives
// "en" and an empty one, and an empty string gives a single empty entry.
std::vector<std::string> SplitComma(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The comparison includes the end position, which is what yields the empty field after a
    // trailing comma. For "en," start goes 0, 3, 4: the pass at 3 adds the empty field and 4 ends
    // the loop.
    while (start <= s.size()) {
        auto comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}
} // namespace

const AppOptions& Options() { return g_options; }
void SetOptions(AppOptions options) { g_options = std::move(options); }

std::string AppUsage() {
    return "usage: parlivo [--profile DIR] [--config FILE] [--backend http://HOST:PORT]\n"
           "               [--ui-port N] [--ui-listen ADDR] [--new-pairing-code] [--no-browser] [--headless]\n"
           "               [--mic page|pulse|FILE.wav] [--mic-fast] [--speaker page|pulse|none]\n"
           "               [--engine neural|offline|scripted|cloud] [--script FILE] [--quit-after SECONDS] [--verbose]\n"
           "               [--models DIR]\n"
           "       parlivo transcribe [--profile DIR] [--engine neural|offline|scripted|cloud] [--script FILE] [--models DIR]\n"
           "               --pair LOCALE,LOCALE [--speak] [--speaker pulse|none] FILE.wav\n"
           "       parlivo --version\n"
           "\n"
           "--ui-listen ADDR: a loopback address (127.x.x.x, ::1; the default 127.0.0.1) serves\n"
           "  this machine only, over HTTP, with no pairing. Any other address (0.0.0.0, a LAN\n"
           "  address) serves HTTPS, and a device must pair: open the printed address with the\n"
           "  printed pairing code. The code and the certificate are kept in the profile, so a\n"
           "  paired device stays paired across restarts; --new-pairing-code replaces the code.\n";
}

namespace {
platform::Error Invalid(std::string why) { return platform::Error{platform::ErrorKind::Invalid, std::move(why)}; }
} // namespace

// A repeated flag overwrites its earlier value, while positional arguments pile up and are counted
// after the loop.
platform::Result<AppOptions> ParseAppOptions(int argc, char** argv) {
    std::string error; // why a flag's value is missing
    AppOptions o;
    int i = 1;
    // The command is recognised in first place only; anywhere else the word is an ordinary
    // positional argument.
    if (argc > 1 && std::string_view(argv[1]) == "transcribe") {
        o.command = "transcribe";
        o.mic.clear();
        o.speaker.clear(); // chosen below once --speak is known
        i = 2;
    }
    // Moves i onto the value, so the loop's own increment then steps past it. The next argument is
    // taken whatever it looks like, even with a leading dash; only the end of argv counts as a
    // missing value.
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
        if (i + 1 >= argc) {
            error = std::string(flag) + " needs a value";
            return std::nullopt;
        }
        return std::string(argv[++i]);
    };
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        std::optional<std::string> v;
        if (a == "--version") {
            o.showVersion = true;
        } else if (a == "--help" || a == "-h") {
            o.showHelp = true;
        } else if (a == "--no-browser") {
            o.openBrowser = false;
        } else if (a == "--headless") {
            o.headless = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--new-pairing-code") {
            o.newPairingCode = true;
        } else if (a == "--mic-fast") {
            o.micRealtime = false;
        } else if (a == "--speak") {
            o.speak = true;
        } else if (a == "--profile" || a == "--config" || a == "--backend" || a == "--ui-port" ||
                   a == "--ui-listen" || a == "--mic" || a == "--speaker" || a == "--engine" || a == "--script" ||
                   a == "--quit-after" || a == "--pair" || a == "--models") {
            if (!(v = value(a))) return Invalid(error);
            if (a == "--profile") o.profileDir = *v;
            else if (a == "--config") o.configFile = *v;
            else if (a == "--backend") o.backend = *v;
            else if (a == "--ui-listen") o.uiListen = *v;
            else if (a == "--mic") o.mic = *v;
            else if (a == "--speaker") o.speaker = *v;
            else if (a == "--engine") o.engine = *v;
            else if (a == "--script") o.script = *v;
            else if (a == "--models") o.modelsFolder = *v;
            else if (a == "--pair") o.pair = SplitComma(*v);
            else if (a == "--ui-port") {
                // An empty value, a leading letter or a number too big for int sets ec. A value
                // such as 70000 fits an int and is caught by the range test instead; 0 passes and
                // keeps its meaning of the configured port.
                auto r = std::from_chars(v->data(), v->data() + v->size(), o.uiPort);
                if (r.ec != std::errc() || o.uiPort < 0 || o.uiPort > 65535) {
                    return Invalid("--ui-port needs a port number");
                }
            } else if (a == "--quit-after") {
                char* end = nullptr;
                o.quitAfter = std::strtod(v->c_str(), &end);
                // strtod leaves end at the first character it could not use, so "5s" stops at the
                // "s" and is refused, while "2.5" ends at the terminator.
                if (!end || *end || o.quitAfter < 0) {
                    return Invalid("--quit-after needs a number of seconds");
                }
            }
        } else if (!a.empty() && a[0] == '-') {
            // A lone "-" ends up here too; an empty argument does not and counts as positional.
            return Invalid("unknown option " + std::string(a));
        } else {
            o.positional.emplace_back(a);
        }
    }
    // Without a page, read-aloud goes to the sound server unless told otherwise.
    if (o.command == "transcribe" && o.speaker.empty()) o.speaker = o.speak ? "pulse" : "none";
    // Checked after the transcribe default is filled in, so an empty speaker can no longer occur
    // for that command.
    if (o.speaker != "page" && o.speaker != "pulse" && o.speaker != "none") {
        return Invalid("--speaker must be page, pulse or none");
    }
    if (!o.engine.empty() && o.engine != "neural" && o.engine != "offline" && o.engine != "scripted" && o.engine != "cloud") {
        return Invalid("--engine must be neural, offline, scripted or cloud");
    }
    if (o.engine == "scripted" && o.script.empty()) {
        return Invalid("--engine scripted needs --script FILE");
    }
    if (o.command.empty() && !o.positional.empty()) {
        return Invalid("unexpected argument " + o.positional.front());
    }
    // Help is exempt, so "transcribe --help" parses without a pair or a file.
    if (o.command == "transcribe" && !o.showHelp) {
        // The size alone is not enough: "en," splits into two entries, the second of them empty.
        if (o.pair.size() != 2 || o.pair[0].empty() || o.pair[1].empty()) {
            return Invalid("transcribe needs --pair LOCALE,LOCALE");
        }
        if (o.positional.size() != 1) {
            return Invalid("transcribe needs one FILE.wav");
        }
    }
    return o;
}

} // namespace parlivo::app
