#pragma once
#include <string>
#include <vector>

#include "data/MessageData.h"

namespace parlivo::data {

// One subtitle: what is shown from Start to End (milliseconds of the record's recording).
struct SubtitleCue {
    double Start = 0;
    double End = 0;
    std::vector<std::string> Lines;
};

// A subtitle file of a record: its name and its text.
struct SubtitleFile {
    std::string Name;
    std::string Text;
};

// Subtitles made from a message list's lines and their places in the recording: one file
// per language the record holds (each line in that language, whether spoken or translated)
// as SubRip and WebVTT, and a WebVTT file with both texts per cue. Lines are cut at about
// LineChars text elements, at most CueLines lines a cue; a longer line becomes several
// cues that share its time by their length.
class Subtitles {
public:
    static constexpr std::size_t LineChars = 42;
    static constexpr std::size_t CueLines = 2;

    // The languages of the lines: spoken ones first, then translations, in order of use.
    static std::vector<std::string> Languages(const MessageList& list);
    // The cues of one language; lines without a place in the recording are left out.
    static std::vector<SubtitleCue> Cues(const MessageList& list, const std::string& language);
    // Each cue holds a part of the spoken text above the same part of its translation.
    static std::vector<SubtitleCue> BilingualCues(const MessageList& list);

    static std::string ToSrt(const std::vector<SubtitleCue>& cues);
    static std::string ToVtt(const std::vector<SubtitleCue>& cues);

    // Every subtitle file of a record whose files are named after base: base.LOCALE.srt,
    // base.LOCALE.vtt per language, and base.bilingual.vtt. None when no line has a place
    // in the recording; whyNone then says so.
    static std::vector<SubtitleFile> Files(const MessageList& list, const std::string& base, std::string& whyNone);

    // A text cut into lines of about LineChars, at spaces where it has them.
    static std::vector<std::string> WrapLines(const std::string& text);
    // A text cut into count parts of about equal length, at spaces where it has them.
    static std::vector<std::string> SplitParts(const std::string& text, std::size_t count);
    // How many cues a text needs.
    static std::size_t PartsNeeded(const std::string& text);
};

} // namespace parlivo::data
