/*
 * Translates text by keeping an apertium shell pipeline running and exchanging NUL-ended frames
 * with it. ModeFor turns two locales into an installed mode, PivotModesFor finds two modes through
 * a third language when there is no direct one, and Start launches the pipeline of a mode.
 * Translate then sends escaped text and waits for a reply that is not blank, which Clean tidies.
 * An instance serves one request at a time under its _mutex, and after Close it stays broken, so a
 * new one must be started. CheckPairs tries modes and records those that fail, which ModeFor then
 * passes over.
 */
#include "platform/speech/ApertiumPipeline.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <map>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/engine/Log.h"

extern char** environ;

namespace parlivo::platform::speech {
namespace {

// The limit for a whole reply, however many reads it takes.
constexpr int ReplyTimeoutMs = 10000;

// "en-US" gives "en"; without a dash find returns npos and the whole text is kept.
std::string LanguageOf(const std::string& locale) {
    auto dash = locale.find('-');
    return locale.substr(0, dash);
}

// Runs a program (no shell) and returns its standard output; nothing when it fails.
std::optional<std::string> Capture(const std::vector<std::string>& argv) {
    int fds[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the dup2
    // below gives the child its own copy as standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Runs after the descriptors 0 to 2 are set up, and closes whatever else the child would
    // inherit.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or read would never see the end of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // Waits only after the output is drained: a child blocked on a full pipe would never exit.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output from a program that was killed or returned an error is discarded, even if some
    // arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

// Clean uses this to tell a mark in front of a word from the same character inside one.
bool IsWordBoundary(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '(' || c == '"' || c == '\''; }

} // namespace

namespace {

struct PairCheck {
    std::mutex mutex;
    std::set<std::string> dropped; // by mode folder and mode: "folder|mode"
    std::thread worker;
    std::atomic<bool> stop{false};
    // Destroying a joinable thread would end the process, so it is joined. CheckPairs reads stop
    // only between directions, so the join waits for the one under way.
    ~PairCheck() {
        stop = true;
        if (worker.joinable()) worker.join();
    }
};

PairCheck& Checks() {
    static PairCheck checks;
    return checks;
}

// The folder is part of the key because PARLIVO_APERTIUM_MODES can change it: a mode that fails in
// one folder may work in another.
std::string CheckKey(const std::string& mode) { return ApertiumPipeline::ModesFolder().string() + "|" + mode; }

} // namespace

bool ApertiumPipeline::Dropped(const std::string& mode) {
    auto& c = Checks();
    // Callers must not hold this mutex, which is not recursive. CheckPairs therefore locks it only
    // around its insert, since ModeFor comes through here.
    std::lock_guard lock(c.mutex);
    return c.dropped.count(CheckKey(mode)) > 0;
}

std::vector<std::string> ApertiumPipeline::CheckPairs() {
    // The directions the app installs pairs for (PackageFor), each mode once.
    static const char* directions[][2] = {{"en", "es"}, {"es", "en"}, {"es", "pt"}, {"pt", "es"},
                                          {"fr", "es"}, {"es", "fr"}, {"es", "it"}, {"it", "es"}};
    std::vector<std::string> dropped;
    std::set<std::string> seen;
    auto& c = Checks();
    for (auto& [from, to] : directions) {
        if (c.stop) break;
        // Empty when the pair is not installed or was dropped earlier; neither is reported again.
        auto mode = ModeFor(from, to);
        if (mode.empty() || !seen.insert(mode).second) continue;
        std::string why;
        // The same English text serves for each source language, because the test is whether
        // anything comes back, not whether it is right. The pipeline lives only as long as this if
        // statement, so one is closed before the next starts.
        if (auto pipeline = Start(mode); !pipeline) {
            why = pipeline.error().text;
        } else if (auto answer = (*pipeline)->Translate("Hello."); !answer || answer->empty()) {
            why = "it translated a short sentence to nothing";
        }
        if (why.empty()) continue;
        {
            std::lock_guard lock(c.mutex);
            c.dropped.insert(CheckKey(mode));
        }
        dropped.push_back(mode);
        Log::Warning("== offline translation " + mode + " dropped from the offline engine's languages: " + why);
    }
    return dropped;
}

void ApertiumPipeline::StartPairCheck() {
    auto& c = Checks();
    std::lock_guard lock(c.mutex);
    // The thread stays joinable after it has finished, so the check is started at most once in a
    // run of the program.
    if (c.worker.joinable()) return;
    c.worker = std::thread([] { CheckPairs(); });
}

std::filesystem::path ApertiumPipeline::ModesFolder() {
    if (const char* dir = std::getenv("PARLIVO_APERTIUM_MODES"); dir && *dir) return dir;
    return "/usr/share/apertium/modes";
}

// For "en-US" and "es-ES" it looks for eng-spa.mode first, then en-es.mode, and returns the name
// without the extension. Empty means no usable direct mode, including when both locales share a
// language.
std::string ApertiumPipeline::ModeFor(const std::string& fromLocale, const std::string& toLocale) {
    static const std::map<std::string, std::string> threeLetter = {
        {"en", "eng"}, {"es", "spa"}, {"fr", "fra"}, {"pt", "por"}, {"ca", "cat"}, {"it", "ita"}, {"de", "deu"}};
    auto from = LanguageOf(fromLocale);
    auto to = LanguageOf(toLocale);
    if (from.empty() || to.empty() || from == to) return "";
    std::vector<std::string> candidates{from + "-" + to};
    auto f3 = threeLetter.find(from);
    auto t3 = threeLetter.find(to);
    // The three-letter name goes in front, so it wins when both files exist; it is tried only if
    // both languages are in the table.
    if (f3 != threeLetter.end() && t3 != threeLetter.end()) candidates.insert(candidates.begin(), f3->second + "-" + t3->second);
    std::error_code ec;
    for (auto& name : candidates) {
        if (std::filesystem::is_regular_file(ModesFolder() / (name + ".mode"), ec) && !Dropped(name)) return name;
    }
    return "";
}

// Returns the two modes in the order to run them, or nothing when a direct mode exists or no pivot
// joins the two. From "en-US" to "pt-PT" without a direct mode, Spanish is tried first: eng-spa
// followed by spa-por or es-pt, if both halves are installed.
std::vector<std::string> ApertiumPipeline::PivotModesFor(const std::string& fromLocale, const std::string& toLocale) {
    if (!ModeFor(fromLocale, toLocale).empty()) return {};
    auto from = LanguageOf(fromLocale);
    auto to = LanguageOf(toLocale);
    for (const char* pivot : {"es-ES", "en-US", "fr-FR", "pt-PT"}) {
        auto via = LanguageOf(pivot);
        // A pivot equal to either end would leave one half translating a language into itself.
        if (via == from || via == to) continue;
        auto first = ModeFor(fromLocale, pivot);
        auto second = ModeFor(pivot, toLocale);
        if (!first.empty() && !second.empty()) return {first, second};
    }
    return {};
}

std::string ApertiumPipeline::PackageFor(const std::string& fromLocale, const std::string& toLocale) {
    // The pairs scripts/install-deps installs, both directions each.
    static const std::map<std::pair<std::string, std::string>, std::string> shipped = {
        {{"en", "es"}, "apertium-eng-spa"}, {{"es", "en"}, "apertium-eng-spa"},
        {{"es", "pt"}, "apertium-es-pt"},   {{"pt", "es"}, "apertium-es-pt"},
        {{"fr", "es"}, "apertium-fr-es"},   {{"es", "fr"}, "apertium-fr-es"},
        {{"es", "it"}, "apertium-spa-ita"}, {{"it", "es"}, "apertium-spa-ita"}};
    // Looks only at the table, not at the disk: "en-GB" to "es-MX" gives apertium-eng-spa whether
    // or not it is installed, and a pair outside the table gives an empty name.
    auto it = shipped.find({LanguageOf(fromLocale), LanguageOf(toLocale)});
    return it == shipped.end() ? "" : it->second;
}

// Puts a backslash before characters that have a meaning in the apertium stream, so that "a[1]" is
// sent as "a\[1\]". Line breaks become spaces, which leaves the newline Translate adds as the only
// one in the frame.
std::string ApertiumPipeline::Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '\\': case '[': case ']': case '^': case '$': case '/': case '@': case '<': case '>': case '{': case '}':
        case '*': case '#':
            out.push_back('\\');
            break;
        case '\0':
            continue; // the frame separator can never be part of a request
        default: break;
        }
        out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
    return out;
}

std::string ApertiumPipeline::Clean(std::string_view output, std::string_view source) {
    std::string out;
    out.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        char c = output[i];
        // Undoes Escape: the character after the backslash is taken as it is and skips the mark
        // and space rules below.
        if (c == '\\' && i + 1 < output.size()) {
            out.push_back(output[++i]);
            continue;
        }
        bool atWordStart = out.empty() || IsWordBoundary(out.back());
        bool nextIsWord = i + 1 < output.size() && !IsWordBoundary(output[i + 1]);
        // Drops a mark that a stage put before a word, so "*Foo bar" becomes "Foo bar". The mark
        // stays if the source contains that character anywhere, since it may then be the user's
        // own, and also if a space follows it.
        if ((c == '*' || c == '#' || c == '@') && atWordStart && nextIsWord && source.find(c) == std::string_view::npos) continue;
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        // Drops leading spaces and shortens a run of spaces to one.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Gives NotFound for a mode without a file, Io when its pipeline cannot be read and Unavailable
// when the process cannot be set up. Success means only that bash started: a stage that fails
// inside it shows up later, in Translate.
Result<std::unique_ptr<ApertiumPipeline>> ApertiumPipeline::Start(const std::string& mode) {
    auto fail = [](std::string why) { return Error{ErrorKind::Unavailable, std::move(why)}; };
    auto modeFile = ModesFolder() / (mode + ".mode");
    std::error_code ec;
    if (mode.empty() || !std::filesystem::is_regular_file(modeFile, ec)) {
        return Error{ErrorKind::NotFound, "apertium pair \"" + mode + "\" is not installed (no " + modeFile.string() + ")"};
    }
    // Prints the shell command line stored in the mode file, which bash runs below.
    auto pipeline = Capture({"apertium-wblank-mode", "-z", modeFile.string()});
    if (!pipeline || pipeline->find_first_not_of(" \n") == std::string::npos) {
        return Error{ErrorKind::Io, "apertium-wblank-mode could not read " + modeFile.string()};
    }
    while (!pipeline->empty() && (pipeline->back() == '\n' || pipeline->back() == ' ')) pipeline->pop_back();

    int in[2];
    int out[2];
    // A socket pair rather than a pipe for the input, because send with MSG_NOSIGNAL works only on
    // sockets; writing to a pipe whose reader has ended would raise SIGPIPE.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail("cannot create a socket pair");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return fail("cannot create a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pipeline outlives no request of ours; it must not keep the app's sockets open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so the whole pipeline can be ended together.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child the leader of a group numbered like its own pid, which is why Close can
    // signal -_pid.
    posix_spawnattr_setpgroup(&attr, 0);
    // The mode file comes from the installed package; "$1" selects the generator's
    // behaviour for unknown words (-n: no marks), "$2" is the tagger's option (none).
    std::string bash = "bash";
    std::string dashC = "-c";
    std::string zero = "apertium-" + mode;
    std::string one = "-n";
    std::string two;
    // After -c and the script, bash takes the remaining arguments as $0, $1 and $2.
    char* args[] = {bash.data(), dashC.data(), pipeline->data(), zero.data(), one.data(), two.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "bash", &actions, &attr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies. If these stayed open here, the end of the pipeline would not
    // show as end of output on out[0].
    close(in[1]);
    close(out[1]);
    // posix_spawnp returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) {
        close(in[0]);
        close(out[0]);
        return fail("cannot start the apertium pipeline: " + std::string(std::strerror(rc)));
    }
    auto result = std::unique_ptr<ApertiumPipeline>(new ApertiumPipeline());
    result->_mode = mode;
    result->_pid = pid;
    result->_in = in[0];
    result->_out = out[0];
    return result;
}

ApertiumPipeline::~ApertiumPipeline() {
    std::lock_guard lock(_mutex);
    Close();
}

// Both callers hold _mutex. A second call finds the descriptors and the pid already at -1 and does
// nothing more.
void ApertiumPipeline::Close() {
    if (_in >= 0) {
        close(_in); // end of input: every stage ends in turn
        _in = -1;
    }
    if (_out >= 0) {
        close(_out);
        _out = -1;
    }
    if (_pid > 0) {
        int status = 0;
        // Allows 100 tries 10 ms apart, about a second, for the stages to end on their own.
        for (int i = 0; i < 100; ++i) {
            pid_t r = waitpid(_pid, &status, WNOHANG);
            // An error other than an interruption means there is no child left to wait for, so it
            // counts as ended.
            if (r == _pid || (r < 0 && errno != EINTR)) {
                _pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (_pid > 0) {
            // The negative pid signals the whole group, so the stages end along with bash; the
            // wait after it collects bash's exit status.
            kill(-_pid, SIGTERM);
            waitpid(_pid, &status, 0);
            _pid = -1;
        }
    }
    _broken = true;
}

// An empty string answers blank input, while nullopt means that this pipeline can no longer be
// used. The lock is held until the reply is in, because replies carry nothing that ties them to a
// request except their order.
std::optional<std::string> ApertiumPipeline::Translate(std::string_view text) {
    std::lock_guard lock(_mutex);
    if (_broken) return std::nullopt;
    // A blank request would get only an empty reply, which cannot be told from the
    // stages' extra frames.
    if (text.find_first_not_of(" \n\t\r") == std::string_view::npos) return std::string();
    // Without the newline before the NUL the last word is translated differently.
    std::string request = Escape(text);
    request += "\n";
    request.push_back('\0');
    std::size_t sent = 0;
    // send may take only part of the request, so sent marks where to go on.
    while (sent < request.size()) {
        ssize_t n = send(_in, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Log::Warning("== apertium " + _mode + " pipeline closed its input");
            Close();
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    // One deadline for all the reads below, so a pipeline that sends only a little at a time
    // cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReplyTimeoutMs);
    for (;;) {
        // Stages emit extra empty frames when input closes; an empty reply is never an answer.
        for (auto nul = _pending.find('\0'); nul != std::string::npos; nul = _pending.find('\0')) {
            std::string reply = _pending.substr(0, nul);
            _pending.erase(0, nul + 1);
            if (reply.find_first_not_of(" \n") != std::string::npos) return Clean(reply, text);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{_out, POLLIN, 0};
        // Waits only for the time left: if 3 s of the 10 have passed, at most 7000 ms.
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buffer[4096];
        ssize_t n = read(_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Log::Warning("== apertium " + _mode + " pipeline ended");
            Close();
            return std::nullopt;
        }
        _pending.append(buffer, static_cast<std::size_t>(n));
    }
    Log::Warning("== apertium " + _mode + " pipeline did not answer in time; closed");
    // A late reply would be taken as the answer to the next request, so the pipeline is ended
    // rather than kept.
    Close();
    return std::nullopt;
}

} // namespace parlivo::platform::speech
