/*
 * Turns the lines of a message list into timed subtitle cues and writes these as SubRip or WebVTT
 * text. Spans first settles when each line is shown; its text is then cut into as many parts as it
 * needs cues, each part is wrapped into lines, and AddCues divides the line's time among the
 * parts. Wrapping and splitting work on the same words and measure in text elements, not bytes.
 * Nothing is kept between calls, so the methods can be called in any order.
 */
#include "data/Subtitles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "platform/text/Regex.h"

namespace parlivo::data {

namespace {

bool IsSpace(const std::string& element) {
    return element == " " || element == "\t" || element == "\n" || element == "\r" || element == "\xE3\x80\x80";
}

// Words as runs of text elements; a run longer than a line (a text without spaces, as
// Chinese is written) is cut into line-sized words.
std::vector<std::vector<std::string>> Words(const std::string& text) {
    std::vector<std::vector<std::string>> words;
    std::vector<std::string> word;
    auto flush = [&] {
        // A run of 100 elements becomes words of 42, 42 and 16. An empty run adds nothing, so
        // several spaces in a row leave no empty words behind.
        for (std::size_t i = 0; i < word.size(); i += Subtitles::LineChars) {
            words.emplace_back(word.begin() + std::ptrdiff_t(i),
                               word.begin() + std::ptrdiff_t(std::min(word.size(), i + Subtitles::LineChars)));
        }
        word.clear();
    };
    for (auto& element : platform::text::TextElements(text)) {
        if (IsSpace(element)) {
            flush();
        } else {
            word.push_back(element);
        }
    }
    flush();
    return words;
}

// Whether the words were separated by spaces in the text (not the pieces of a long run).
std::string Join(const std::vector<std::vector<std::string>>& words, std::size_t from, std::size_t to, bool spaced) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from && spaced) out += ' ';
        for (auto& e : words[i]) out += e;
    }
    return out;
}

bool Spaced(const std::string& text) {
    for (auto& e : platform::text::TextElements(text)) {
        if (IsSpace(e)) return true;
    }
    return false;
}

// Counts the text elements Join would produce for the same range, including one for each space
// between words: words of 3 and 4 elements give 8 when spaced, else 7. Both must treat spaces
// alike, or lines would be measured wrongly.
std::size_t Length(const std::vector<std::vector<std::string>>& words, std::size_t from, std::size_t to, bool spaced) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += words[i].size() + (i > from && spaced ? 1 : 0);
    return n;
}

// The text of a line in a language, or nothing when the line is in neither of its two.
std::optional<std::string> TextIn(const MessageRecord& r, const std::string& language) {
    // The spoken text is tried first, so it wins when both languages are the same. A matching
    // language without text gives an empty string, not nullopt.
    if (r.SourceLanguage && *r.SourceLanguage == language) return r.Source.value_or("");
    if (r.TranslateLanguage && *r.TranslateLanguage == language) return r.Translate.value_or("");
    return std::nullopt;
}

// Where each line with a place in the recording is shown: from its start to its end, or to
// the next line's start when it has no end; never past the next line's start.
struct Span {
    std::size_t index;
    double start, end;
};
std::vector<Span> Spans(const std::vector<MessageRecord>& records) {
    std::vector<Span> spans;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Lines without an offset are skipped, so each span keeps the index of its record. A
        // missing end becomes -1, which the next loop handles like an end at or before the start.
        if (records[i].Offset) spans.push_back({i, *records[i].Offset, records[i].End.value_or(-1)});
    }
    for (std::size_t k = 0; k < spans.size(); ++k) {
        const bool last = k + 1 == spans.size();
        // With starts at 1000 and 4000 and no ends, the first line is shown from 1000 to 4000 and
        // the last from 4000 to 6000.
        if (spans[k].end <= spans[k].start) spans[k].end = last ? spans[k].start + 2000 : spans[k + 1].start;
        if (!last && spans[k + 1].start > spans[k].start) spans[k].end = std::min(spans[k].end, spans[k + 1].start);
        // Reached when the next line starts at the same time or earlier and this one has no usable
        // end; one millisecond keeps the span from being empty.
        if (spans[k].end <= spans[k].start) spans[k].end = spans[k].start + 1;
    }
    return spans;
}

std::string Clock(double ms, char separator) {
    // Negative times become zero and fractions are rounded before the split, so the fields agree
    // with each other: 3661500 gives 01:01:01,500 with a comma as separator.
    auto total = static_cast<long long>(std::llround(std::max(0.0, ms)));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", total / 3600000, total / 60000 % 60, total / 1000 % 60,
                  separator, total % 1000);
    return buf;
}

// A cue's text may not hold "-->" or markup in WebVTT.
std::string VttText(const std::string& line) {
    std::string out;
    for (char c : line) {
        // The ampersand is escaped too, so that text which already reads like an entity is shown
        // as it was written.
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Cues that share a line's time by their texts' lengths.
void AddCues(std::vector<SubtitleCue>& cues, const Span& span, const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::size_t> weights;
    std::size_t total = 0;
    for (auto& p : parts) {
        // Starting at 1 keeps the total above zero even when a part has no text.
        std::size_t w = 1;
        for (auto& line : p) w += platform::text::CountTextElements(line);
        weights.push_back(w);
        total += w;
    }
    double at = span.start;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The last part ends exactly at the span's end, so rounding leaves no gap. For a span from
        // 0 to 3000 and parts of 9 and 19 elements, the weights are 10 and 20 and the cut falls at
        // 1000.
        double end = i + 1 == parts.size() ? span.end : at + (span.end - span.start) * double(weights[i]) / double(total);
        // A part without lines gives no cue but still uses up its share of the time.
        if (!parts[i].empty()) cues.push_back({at, end, parts[i]});
        at = end;
    }
}

} // namespace

std::vector<std::string> Subtitles::WrapLines(const std::string& text) {
    auto words = Words(text);
    const bool spaced = Spaced(text);
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < words.size()) {
        // The first word is taken without a test, so the loop always moves on; Words has already
        // cut it to LineChars at most. Spaced words of 20, 21 and 5 elements give a first line of
        // exactly 42, and the last word goes to the next line.
        std::size_t to = from + 1;
        while (to < words.size() && Length(words, from, to + 1, spaced) <= LineChars) ++to;
        lines.push_back(Join(words, from, to, spaced));
        from = to;
    }
    return lines;
}

std::size_t Subtitles::PartsNeeded(const std::string& text) {
    std::size_t lines = WrapLines(text).size();
    // Rounds up, so 5 lines need 3 cues. An empty text has no lines but still counts as one part.
    return std::max<std::size_t>(1, (lines + CueLines - 1) / CueLines);
}

std::vector<std::string> Subtitles::SplitParts(const std::string& text, std::size_t count) {
    auto words = Words(text);
    const bool spaced = Spaced(text);
    // There are never more parts than words, so the result can be shorter than asked for. An empty
    // text gives a single empty part.
    count = std::max<std::size_t>(1, std::min(count, std::max<std::size_t>(1, words.size())));
    const double share = double(Length(words, 0, words.size(), spaced)) / double(count);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t part = 1; part <= count; ++part) {
        std::size_t to = from;
        if (part == count) {
            to = words.size();
        } else {
            // Up to the word whose end comes nearest to this part's share of the text, and
            // at least one word for every part still to come.
            const double target = share * double(part);
            // Lengths are measured from the start of the text, so a part that came out long or
            // short does not shift the later cuts. Four spaced words of 4 elements in two parts
            // make 19 in all and a target of 9.5: two words reach 9, three would reach 14, so the
            // cut comes after the second.
            to = from + 1;
            while (to + (count - part) < words.size() &&
                   std::fabs(double(Length(words, 0, to + 1, spaced)) - target) <
                       std::fabs(double(Length(words, 0, to, spaced)) - target)) {
                ++to;
            }
        }
        parts.push_back(Join(words, from, to, spaced));
        from = to;
    }
    return parts;
}

std::vector<std::string> Subtitles::Languages(const MessageList& list) {
    std::vector<std::string> out;
    auto add = [&](const std::optional<std::string>& language) {
        if (language && !language->empty() && std::find(out.begin(), out.end(), *language) == out.end()) out.push_back(*language);
    };
    // Two passes, so that every spoken language comes before one that occurs only as a
    // translation.
    for (auto& r : list.records) add(r.SourceLanguage);
    for (auto& r : list.records) add(r.TranslateLanguage);
    return out;
}

std::vector<SubtitleCue> Subtitles::Cues(const MessageList& list, const std::string& language) {
    std::vector<SubtitleCue> cues;
    for (auto& span : Spans(list.records)) {
        auto text = TextIn(list.records[span.index], language);
        // A line in neither language and a line with empty text are both left out, and their time
        // stays without a subtitle.
        if (!text || text->empty()) continue;
        std::vector<std::vector<std::string>> parts;
        for (auto& part : SplitParts(*text, PartsNeeded(*text))) parts.push_back(WrapLines(part));
        AddCues(cues, span, parts);
    }
    return cues;
}

std::vector<SubtitleCue> Subtitles::BilingualCues(const MessageList& list) {
    std::vector<SubtitleCue> cues;
    for (auto& span : Spans(list.records)) {
        const auto& r = list.records[span.index];
        const std::string source = r.Source.value_or(""), translation = r.Translate.value_or("");
        if (source.empty() && translation.empty()) continue;
        // The text that needs more cues sets the count for both, so that their parts run side by
        // side.
        const std::size_t count = std::max(PartsNeeded(source), PartsNeeded(translation));
        auto sources = SplitParts(source, count), translations = SplitParts(translation, count);
        std::vector<std::vector<std::string>> parts(std::max(sources.size(), translations.size()));
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // A text with fewer words than the count gives fewer parts; the remaining cues then
            // show the other text alone.
            if (i < sources.size()) {
                for (auto& line : WrapLines(sources[i])) parts[i].push_back(line);
            }
            if (i < translations.size()) {
                for (auto& line : WrapLines(translations[i])) parts[i].push_back(line);
            }
        }
        AddCues(cues, span, parts);
    }
    return cues;
}

std::string Subtitles::ToSrt(const std::vector<SubtitleCue>& cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // SubRip numbers its cues from 1 and puts a comma before the milliseconds, where WebVTT
        // has a point. The blank line after the text ends the cue.
        out += std::to_string(i + 1) + "\n" + Clock(cues[i].Start, ',') + " --> " + Clock(cues[i].End, ',') + "\n";
        for (auto& line : cues[i].Lines) out += line + "\n";
        out += "\n";
    }
    return out;
}

std::string Subtitles::ToVtt(const std::vector<SubtitleCue>& cues) {
    std::string out = "WEBVTT\n\n";
    for (auto& cue : cues) {
        out += Clock(cue.Start, '.') + " --> " + Clock(cue.End, '.') + "\n";
        for (auto& line : cue.Lines) out += VttText(line) + "\n";
        out += "\n";
    }
    return out;
}

std::vector<SubtitleFile> Subtitles::Files(const MessageList& list, const std::string& base, std::string& whyNone) {
    std::vector<SubtitleFile> files;
    whyNone.clear();
    // An empty result has its reason in whyNone, which tells a record without lines from one whose
    // lines have no offset.
    if (Spans(list.records).empty()) {
        whyNone = list.records.empty() ? "the record has no lines" : "the record's lines have no times in the recording";
        return files;
    }
    for (auto& language : Languages(list)) {
        auto cues = Cues(list, language);
        // Languages looks at all lines, also those without an offset, so a language can turn up
        // here without a single cue; it gets no files.
        if (cues.empty()) continue;
        files.push_back({base + "." + language + ".srt", ToSrt(cues)});
        files.push_back({base + "." + language + ".vtt", ToVtt(cues)});
    }
    files.push_back({base + ".bilingual.vtt", ToVtt(BilingualCues(list))});
    return files;
}

} // namespace parlivo::data
