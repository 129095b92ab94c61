#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace parlivo::platform::text {

// Decodes the UTF-8 sequence that starts at byte i and moves i past it. A byte that does not
// start a well-formed sequence (a stray continuation byte, a lead byte without its
// continuation bytes, an overlong form, a surrogate, a value above U+10FFFF) is passed
// alone: i moves one byte on and the result is empty.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& i);

// White space as recognition and the phrase comparisons count it: the ASCII controls
// U+0009..U+000D, U+0085, and the Unicode space, line and paragraph separators.
bool IsWhiteSpace(char32_t c);

// The form in which two phrases are compared: every white-space character removed, then
// each sentence or clause mark (。 . ! ? ！ ？ ， , 、 ； ;) replaced by "|". Every other
// character, combining marks included, is kept as it is; bytes that are not valid UTF-8 are
// kept unchanged and do not stop the rest of the text from being normalised.
std::string NormalizePhrase(std::string_view text);

} // namespace parlivo::platform::text
