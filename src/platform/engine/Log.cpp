/*
 * Turns each message into one timestamped line, writes it directly to stderr and an optional file,
 * then passes the text without stamp to the registered sinks. All settings live in one shared
 * state under a mutex. A second lock covers the sink calls and is taken before the mutex wherever
 * both are held, while the sinks themselves run with the mutex free so that they can log.
 */
#include "platform/engine/Log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace parlivo::platform {
namespace {

struct LogState {
    std::mutex mutex;
    // Held while sinks run, so that RemoveSink returns only once no thread is still inside
    // the sink it removes. Recursive: a sink may log, or remove itself.
    std::recursive_mutex sinkCalls;
    bool debug = [] {
        const char* v = std::getenv("PARLIVO_DEBUG");
        return v && *v && std::string_view(v) != "0";
    }();
    // On unless the variable is exactly "0"; an empty value leaves it on, whereas an empty
    // PARLIVO_DEBUG leaves debug off.
    bool toStderr = [] {
        const char* v = std::getenv("PARLIVO_LOG_STDERR");
        return !(v && std::string_view(v) == "0");
    }();
    LogLevel stderrLevel = LogLevel::Info;
    int fd = -1;
    int nextSink = 1;
    std::map<int, Log::Sink> sinks;
};

LogState& State() {
    static LogState* state = new LogState; // never destroyed: logging works during exit
    return *state;
}

const char* LevelName(LogLevel level) {
    switch (level) {
    case LogLevel::Info: return "I";
    case LogLevel::Warning: return "W";
    case LogLevel::Error: return "E";
    }
    return "?";
}

// Keeps one message on one log line. Each break character becomes its own space, so "a\r\nb" gives
// two spaces between a and b.
std::string OneLine(std::string_view message) {
    std::string out(message);
    for (auto& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

std::string Stamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    // gmtime_r fills the local tm, so threads stamping at once do not share a buffer.
    gmtime_r(&t, &tm);
    char buf[80]; // room for any int the compiler cannot rule out
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

} // namespace

void Log::Info(std::string_view m) { Write(LogLevel::Info, m); }
void Log::Warning(std::string_view m) { Write(LogLevel::Warning, m); }
void Log::Error(std::string_view m) { Write(LogLevel::Error, m); }
void Log::Debug(std::string_view m) { Write(LogLevel::Info, m, true); }

void Log::Write(LogLevel level, std::string_view message, bool debug) {
    auto& s = State();
    std::string text = OneLine(message);
    std::map<int, Sink> sinks;
    {
        // Held across both writes, so lines from different threads keep the same order in both
        // outputs and the file cannot be closed between the check and the write.
        std::lock_guard lock(s.mutex);
        sinks = s.sinks;
        // The debug switch gates only stderr and the file; sinks get debug messages either way,
        // marked as Info.
        if (!debug || s.debug) {
            std::string line = Stamp() + " " + LevelName(level) + " " + text + "\n";
            if (s.toStderr && level >= s.stderrLevel) {
                (void)!::write(2, line.data(), line.size());
            }
            if (s.fd >= 0) {
                (void)!::write(s.fd, line.data(), line.size());
            }
        }
    }
    if (sinks.empty()) return;
    // Sinks run for one thread at a time. The loop walks a copy, so a sink may add or remove sinks
    // without invalidating it.
    std::lock_guard calls(s.sinkCalls);
    for (auto& [id, sink] : sinks) {
        {
            // Removed since the copy was taken: its owner may be gone.
            std::lock_guard lock(s.mutex);
            if (!s.sinks.count(id)) continue;
        }
        sink(level, text);
    }
}

void Log::Said(std::string_view message) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    // Goes to a terminal only: redirected stderr, the log file and the sinks do not get this line.
    if (!s.toStderr || s.stderrLevel > LogLevel::Info || !::isatty(2)) return;
    std::string line = Stamp() + " I " + OneLine(message) + "\n";
    (void)!::write(2, line.data(), line.size());
}

void Log::SetDebug(bool on) {
    std::lock_guard lock(State().mutex);
    State().debug = on;
}

void Log::SetStderr(bool on) {
    std::lock_guard lock(State().mutex);
    State().toStderr = on;
}

void Log::SetStderrLevel(LogLevel level) {
    std::lock_guard lock(State().mutex);
    State().stderrLevel = level;
}

void Log::SetFile(const std::filesystem::path& path) {
    // Opened before locking, so a slow open does not hold up other loggers. If it fails, fd is -1:
    // the previous file is still closed and file logging stops.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::lock_guard lock(State().mutex);
    if (State().fd >= 0) ::close(State().fd);
    State().fd = fd;
}

void Log::CloseFile() {
    std::lock_guard lock(State().mutex);
    if (State().fd >= 0) ::close(State().fd);
    State().fd = -1;
}

int Log::AddSink(Sink sink) {
    std::lock_guard lock(State().mutex);
    int id = State().nextSink++;
    State().sinks.emplace(id, std::move(sink));
    return id;
}

void Log::RemoveSink(int id) {
    // Same lock order as Write. Taking the mutex first could deadlock with a thread that is
    // running sinks and needs the mutex for its next check.
    std::lock_guard calls(State().sinkCalls);
    std::lock_guard lock(State().mutex);
    State().sinks.erase(id);
}

} // namespace parlivo::platform
