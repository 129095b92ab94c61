#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace parlivo::platform::text {

class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RegexGroup {
    bool Success = false;
    std::size_t Index = 0; // byte offset in the subject
    std::size_t Length = 0;
    std::string Value;
};

struct RegexMatch {
    std::size_t Index = 0;
    std::size_t Length = 0;
    std::string Value;
    // Capturing groups 1..n (Groups[0] is group 1).
    std::vector<RegexGroup> Groups;
};

// A regular expression on UTF-8 text with Unicode semantics (PCRE2 with UTF and UCP):
// look-behind, \p{..} classes, \X for text elements. Invalid UTF-8 in a subject never
// matches instead of failing. The .NET subtraction class [\p{P}-[.]] is written [^\P{P}.].
// Iteration follows .NET: after an empty match the next attempt starts one character on.
// A Regex is immutable and may be used from several threads.
class Regex {
public:
    struct Options {
        bool ignoreCase = false;
        bool multiline = false;
    };

    // Throws RegexError with PCRE2's message and the offset of the fault.
    explicit Regex(std::string_view pattern);
    Regex(std::string_view pattern, Options options);

    // A compiled expression from a small process-wide cache, for patterns that arrive as
    // arguments.
    static std::shared_ptr<const Regex> Cached(std::string_view pattern);

    const std::string& Pattern() const { return _pattern; }
    int CaptureCount() const { return _captures; }

    bool IsMatch(std::string_view subject) const;
    std::optional<RegexMatch> Match(std::string_view subject, std::size_t start = 0) const;
    std::vector<RegexMatch> Matches(std::string_view subject) const;
    std::size_t Count(std::string_view subject) const;
    // Replaces every match by replacement, where $0..$99 and ${n} stand for groups and $$ is
    // a dollar sign.
    std::string Replace(std::string_view subject, std::string_view replacement) const;
    // Replaces every match by the text as is.
    std::string ReplaceLiteral(std::string_view subject, std::string_view replacement) const;
    // .NET split: the pieces between matches, each followed by the values of the capturing
    // groups (that took part) of the match after it; the whole subject when nothing matches.
    std::vector<std::string> Split(std::string_view subject) const;

private:
    struct Code;
    template <typename F>
    void ForEach(std::string_view subject, F&& onMatch, std::size_t start = 0) const;

    std::string _pattern;
    std::shared_ptr<Code> _code;
    int _captures = 0;
};

// Number of text elements (extended grapheme clusters, \X) of UTF-8 text.
std::size_t CountTextElements(std::string_view text);
// The text elements themselves.
std::vector<std::string> TextElements(std::string_view text);

} // namespace parlivo::platform::text
