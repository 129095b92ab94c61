#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlivo::hostplugin {

struct Contact {
    std::string firstname;
    std::string lastname;
    std::vector<std::string> phoneNums;
};

// Reads the contacts of a vCard text (versions 3.0 and 4.0: folded lines, property
// groups, escaped separators, TEL as text or as a tel: URI). Returns nothing when the
// text holds no vCard at all.
std::optional<std::vector<Contact>> ParseVCards(std::string_view text);

} // namespace parlivo::hostplugin
