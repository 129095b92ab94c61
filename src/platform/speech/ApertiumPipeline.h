#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <sys/types.h>

#include "platform/Result.h"

namespace parlivo::platform::speech {

// One apertium translation direction kept running as a persistent process pipeline.
// The stock `apertium -z` wrapper answers only at end of input, so the pair's mode
// pipeline runs with null flushing: each request is the escaped text, a newline and a
// NUL; the answer is everything up to the next NUL.
class ApertiumPipeline {
public:
    // The mode name for two locale codes ("en-US", "es-ES" -> "eng-spa"); "" when this
    // machine has no pair for that direction.
    static std::string ModeFor(const std::string& fromLocale, const std::string& toLocale);
    static std::filesystem::path ModesFolder();
    // Where no pair is direct: the two modes that chain through a third language
    // ("en-US", "pt-PT" -> "eng-spa", "es-pt"); empty when no installed pairs chain.
    static std::vector<std::string> PivotModesFor(const std::string& fromLocale, const std::string& toLocale);
    // The Debian package that holds the pair this app installs for a direction ("en-US",
    // "es-ES" -> "apertium-eng-spa"); "" for directions no installed pair covers, which
    // translate to nothing by design.
    static std::string PackageFor(const std::string& fromLocale, const std::string& toLocale);

    // The installed pairs this app ships, each checked once with a short sentence: a pair
    // that cannot start or translates it to nothing (a missing stage such as cg-proc) is
    // dropped, with one warning line, and ModeFor no longer offers it. CheckPairs runs the
    // check on the calling thread and returns the dropped modes; StartPairCheck runs it
    // once per process on a thread of its own (the app's start).
    static std::vector<std::string> CheckPairs();
    static void StartPairCheck();
    static bool Dropped(const std::string& mode);

    // Starts the pipeline of a mode. NotFound when the pair is not installed, Io when its
    // mode file cannot be read, Unavailable when its processes cannot be started.
    static Result<std::unique_ptr<ApertiumPipeline>> Start(const std::string& mode);
    ~ApertiumPipeline();
    ApertiumPipeline(const ApertiumPipeline&) = delete;
    ApertiumPipeline& operator=(const ApertiumPipeline&) = delete;

    // Thread-safe; requests run one at a time. Nothing when the pipeline broke or did not
    // answer in time (it is then closed and every later call returns nothing).
    std::optional<std::string> Translate(std::string_view text);
    const std::string& Mode() const { return _mode; }

    // Apertium's stream format reserves these characters; a backslash makes them literal.
    static std::string Escape(std::string_view text);
    // Removes escapes and the marks apertium puts before words it could not handle
    // (kept when the source itself had that character), collapses doubled spaces, trims.
    static std::string Clean(std::string_view output, std::string_view source);

private:
    ApertiumPipeline() = default;
    void Close();

    std::mutex _mutex;
    std::string _mode;
    pid_t _pid = -1;
    int _in = -1;  // socket to the pipeline's stdin
    int _out = -1; // pipe from its stdout
    std::string _pending;
    bool _broken = false;
};

} // namespace parlivo::platform::speech
