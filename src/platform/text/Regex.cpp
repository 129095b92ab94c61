// Compiles patterns with PCRE2 and runs them over byte strings, giving back copies of what
// matched. ForEach is the one search loop: matching, counting, replacing and splitting hand it a
// callback, which returns false to stop. Replacing and splitting carry a position, prev, from
// match to match, copy the text in front of each match and add the tail after the loop. Copies of
// a Regex share the compiled code, while the match buffers belong to a single ForEach call, so
// concurrent searches do not share them. The width macro must come before pcre2.h.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/text/Regex.h"

#include <map>
#include <mutex>

#include <pcre2.h>

namespace parlivo::platform::text {

// Frees the compiled pattern when the last Regex sharing it goes; code is still null here if
// compilation failed.
struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

struct MatchData {
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!data) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* data;
};

std::string ErrorText(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    // PCRE2 returns a negative length for an error number it does not know, so the number itself
    // is shown.
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Length of the UTF-8 sequence that starts at subject[pos] (1 for a stray byte).
std::size_t CharLength(std::string_view subject, std::size_t pos) {
    auto c = static_cast<unsigned char>(subject[pos]);
    // Judges by the lead byte alone: for C3, C3 >> 5 is 6, so the length is 2.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end counts as 1, so the search position cannot pass the end of the
    // subject.
    if (pos + n > subject.size()) n = 1;
    return n;
}

} // namespace

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : _pattern(pattern), _code(std::make_shared<Code>()) {
    // Without PCRE2_MATCH_INVALID_UTF, a subject with broken UTF-8 would make pcre2_match return
    // an error, and ForEach would throw.
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.ignoreCase) flags |= PCRE2_CASELESS;
    if (options.multiline) flags |= PCRE2_MULTILINE;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // "." and "$" treat only LF as a line end, whatever the library was built with.
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) throw std::bad_alloc();
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    _code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset,
                                context);
    pcre2_compile_context_free(context);
    if (!_code->code) {
        throw RegexError("invalid regular expression \"" + _pattern + "\" at offset " + std::to_string(offset) + ": " +
                         ErrorText(error));
    }
    uint32_t count = 0;
    pcre2_pattern_info(_code->code, PCRE2_INFO_CAPTURECOUNT, &count);
    _captures = static_cast<int>(count);
}

std::shared_ptr<const Regex> Regex::Cached(std::string_view pattern) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Regex>, std::less<>> cache;
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(pattern); it != cache.end()) return it->second;
    }
    // Compiled outside the lock, so a slow pattern does not hold up other threads. Two threads may
    // compile the same pattern; emplace keeps the first, and the second caller uses its own. A bad
    // pattern throws here and is not stored.
    auto compiled = std::make_shared<const Regex>(pattern);
    std::lock_guard lock(mutex);
    // At 128 entries the whole map is emptied; expressions still in use live on through their
    // callers' shared pointers.
    if (cache.size() >= 128) cache.clear();
    cache.emplace(std::string(pattern), compiled);
    return compiled;
}

template <typename F>
void Regex::ForEach(std::string_view subject, F&& onMatch, std::size_t start) const {
    MatchData md(_code->code);
    auto* base = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // start may equal the size, because an empty match at the very end still counts.
    while (start <= subject.size()) {
        int rc = pcre2_match(_code->code, base, subject.size(), start, 0, md.data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return;
        if (rc < 0) throw RegexError("regular expression \"" + _pattern + "\" failed: " + ErrorText(rc));
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
        RegexMatch m;
        m.Index = ov[0];
        m.Length = ov[1] - ov[0];
        m.Value.assign(subject.substr(m.Index, m.Length));
        for (int g = 1; g <= _captures; ++g) {
            RegexGroup group;
            // rc is one more than the highest group that took part, so entries from rc on are not
            // read. Groups that took no part are still pushed, which keeps Groups[g - 1] in line
            // with group g.
            if (g < rc && ov[2 * g] != PCRE2_UNSET) {
                group.Success = true;
                group.Index = ov[2 * g];
                group.Length = ov[2 * g + 1] - ov[2 * g];
                group.Value.assign(subject.substr(group.Index, group.Length));
            }
            m.Groups.push_back(std::move(group));
        }
        std::size_t end = ov[1];
        bool empty = m.Length == 0;
        if (!onMatch(std::move(m))) return;
        // Searching again from the same place would find the same empty match for ever. For a* on
        // "baac" the matches are at 0 (empty), 1 (length 2), 3 and 4 (both empty).
        if (empty) {
            if (end >= subject.size()) return;
            start = end + CharLength(subject, end);
        } else {
            start = end;
        }
    }
}

bool Regex::IsMatch(std::string_view subject) const { return Match(subject).has_value(); }

std::optional<RegexMatch> Regex::Match(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    std::optional<RegexMatch> result;
    ForEach(
        subject,
        [&](RegexMatch&& m) {
            result = std::move(m);
            return false;
        },
        start);
    return result;
}

std::vector<RegexMatch> Regex::Matches(std::string_view subject) const {
    std::vector<RegexMatch> all;
    ForEach(subject, [&](RegexMatch&& m) {
        all.push_back(std::move(m));
        return true;
    });
    return all;
}

std::size_t Regex::Count(std::string_view subject) const {
    std::size_t n = 0;
    ForEach(subject, [&](RegexMatch&&) {
        ++n;
        return true;
    });
    return n;
}

std::string Regex::ReplaceLiteral(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t prev = 0;
    ForEach(subject, [&](RegexMatch&& m) {
        out.append(subject.substr(prev, m.Index - prev));
        out.append(replacement);
        prev = m.Index + m.Length;
        return true;
    });
    out.append(subject.substr(prev));
    return out;
}

std::string Regex::Replace(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t prev = 0;
    ForEach(subject, [&](RegexMatch&& m) {
        out.append(subject.substr(prev, m.Index - prev));
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            // A $ with nothing after it is plain text.
            if (c != '$' || i + 1 >= replacement.size()) {
                out += c;
                continue;
            }
            char next = replacement[i + 1];
            if (next == '$') {
                out += '$';
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            bool braced = next == '{';
            if (braced) ++j;
            // At most two digits are read, so with 12 groups $123 is group 12 followed by a 3.
            std::size_t digitsStart = j;
            while (j < replacement.size() && j - digitsStart < 2 && replacement[j] >= '0' && replacement[j] <= '9') ++j;
            if (j == digitsStart || (braced && (j >= replacement.size() || replacement[j] != '}'))) {
                out += c;
                continue;
            }
            int group = std::stoi(std::string(replacement.substr(digitsStart, j - digitsStart)));
            // The $ stays as text and the loop goes on with the digits: with one group, $12 comes
            // out as $12.
            if (group > _captures) {
                out += c;
                continue;
            }
            out += group == 0 ? m.Value : m.Groups[static_cast<std::size_t>(group - 1)].Value;
            // Leaves i on the last character used, the closing brace or the last digit, because
            // the loop's ++i then steps past it.
            i = braced ? j : j - 1;
        }
        prev = m.Index + m.Length;
        return true;
    });
    out.append(subject.substr(prev));
    return out;
}

std::vector<std::string> Regex::Split(std::string_view subject) const {
    std::vector<std::string> pieces;
    std::size_t prev = 0;
    bool any = false;
    ForEach(subject, [&](RegexMatch&& m) {
        any = true;
        pieces.emplace_back(subject.substr(prev, m.Index - prev));
        prev = m.Index + m.Length;
        // Splitting "a,b" by (,) gives "a", ",", "b"; without the parentheses the comma is
        // dropped.
        for (auto& g : m.Groups) {
            if (g.Success) pieces.push_back(std::move(g.Value));
        }
        return true;
    });
    if (!any) return {std::string(subject)};
    pieces.emplace_back(subject.substr(prev));
    return pieces;
}

std::size_t CountTextElements(std::string_view text) {
    // Compiled on the first call and shared by later ones.
    static const Regex element("\\X");
    return element.Count(text);
}

std::vector<std::string> TextElements(std::string_view text) {
    static const Regex element("\\X");
    std::vector<std::string> out;
    for (auto& m : element.Matches(text)) out.push_back(std::move(m.Value));
    return out;
}

} // namespace parlivo::platform::text
