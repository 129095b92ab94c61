/*
 * Keeps the caption lines in memory and rewrites the whole subtitle file after each change. The
 * public methods take the mutex and then call Reset and Write, which expect it to be held already;
 * the mutex is not recursive, so those two must not lock it again. A call naming a different file
 * starts over with no lines.
 */
#include "Subtitles.h"

#include <algorithm>
#include <fstream>

#include "HostConfig.h"

namespace parlivo::hostplugin {
namespace {

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

} // namespace

Subtitles& Subtitles::Instance() {
    static Subtitles instance;
    return instance;
}

void Subtitles::Reset(const std::filesystem::path& file, int maxLines) {
    _file = file;
    _maxLines = maxLines;
    _finished.clear();
    _forming.clear();
    _initialised = true;
}

bool Subtitles::Init(const std::filesystem::path& file, int maxLines) {
    std::lock_guard lock(_mutex);
    if (file.empty()) {
        _initialised = false;
        return false;
    }
    Reset(file, maxLines);
    Write();
    return true;
}

bool Subtitles::IsPlaying(const std::filesystem::path& file) const {
    std::lock_guard lock(_mutex);
    return _initialised && !file.empty() && file == _file;
}

void Subtitles::Translating(const std::filesystem::path& file, int maxLines, std::string text) {
    std::lock_guard lock(_mutex);
    if (file.empty()) return;
    // Lines gathered for another file must not leak into this one, so a new path or a first use
    // without Init clears them.
    if (!_initialised || file != _file) Reset(file, maxLines);
    _maxLines = maxLines;
    _forming = OneLine(std::move(text));
    Write();
}

void Subtitles::Append(const std::filesystem::path& file, int maxLines, std::string text) {
    std::lock_guard lock(_mutex);
    if (file.empty()) return;
    if (!_initialised || file != _file) Reset(file, maxLines);
    _maxLines = maxLines;
    _finished.push_back(OneLine(std::move(text)));
    while (static_cast<int>(_finished.size()) > _maxLines) _finished.pop_front();
    // The finished line takes the place of the forming one; keeping both would show the sentence
    // twice.
    _forming.clear();
    Write();
}

void Subtitles::Write() {
    std::string content;
    for (const auto& line : _finished) content += line + "\n";
    if (!_forming.empty()) content += _forming + "\n";
    std::error_code ec;
    if (_file.has_parent_path()) std::filesystem::create_directories(_file.parent_path(), ec);
    auto temp = _file;
    // The suffix goes after the full name, a.txt to a.txt.tmp, so both files share a folder and
    // the rename can replace the target in one step.
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) {
            Warn("cannot write the subtitle file " + _file.string());
            return;
        }
    }
    std::filesystem::rename(temp, _file, ec);
    if (ec) Warn("cannot replace the subtitle file " + _file.string() + ": " + ec.message());
}

} // namespace parlivo::hostplugin
