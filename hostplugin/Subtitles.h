#pragma once
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>

namespace parlivo::hostplugin {

// The desktop picture-in-picture window: a live subtitle file that a streaming or overlay
// program shows as captions. It holds the last finished lines, then the line being formed,
// one per line; every change replaces the file at once, so a reader never sees half of it.
class Subtitles {
public:
    static Subtitles& Instance();

    bool Init(const std::filesystem::path& file, int maxLines);
    bool IsPlaying(const std::filesystem::path& file) const;
    void Translating(const std::filesystem::path& file, int maxLines, std::string text);
    void Append(const std::filesystem::path& file, int maxLines, std::string text);

private:
    void Reset(const std::filesystem::path& file, int maxLines);
    void Write();

    mutable std::mutex _mutex;
    std::filesystem::path _file;
    int _maxLines = 3;
    bool _initialised = false;
    std::deque<std::string> _finished;
    std::string _forming;
};

} // namespace parlivo::hostplugin
