#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace parlivo::platform {

enum class LogLevel { Info, Warning, Error };

// Single-line diagnostics at three levels, to stderr and (once a profile is open) to a
// log file. Programs for people keep stderr to warnings and errors (SetStderrLevel); the
// file gets every line. Line breaks inside a message are folded into spaces so every entry stays one
// line. Callers never pass keys, tokens, codes or signature sources, nor conversation text
// (see Said).
class Log {
public:
    static void Info(std::string_view message);
    static void Warning(std::string_view message);
    static void Error(std::string_view message);
    // Debug lines are information lines that are only written when debug logging is on
    // (PARLIVO_DEBUG=1 or SetDebug); sinks always receive them.
    static void Debug(std::string_view message);
    static void Write(LogLevel level, std::string_view message, bool debug = false);
    // A line that carries what was said or its translation. Never written to the log file
    // nor given to the sinks, at any level: only shown on stderr when that is a terminal and
    // shows information lines (--verbose), for debugging. Log lines proper carry lengths,
    // languages, ids and timings instead.
    static void Said(std::string_view message);

    static void SetDebug(bool on);
    static void SetStderr(bool on);
    // Lines below level go to the file and the sinks only (default: every line on stderr).
    static void SetStderrLevel(LogLevel level);
    static void SetFile(const std::filesystem::path& path);
    static void CloseFile();

    // A sink receives every line (debug lines included), on the thread that logged it.
    using Sink = std::function<void(LogLevel, std::string_view)>;
    static int AddSink(Sink sink);
    static void RemoveSink(int id);
};

} // namespace parlivo::platform
