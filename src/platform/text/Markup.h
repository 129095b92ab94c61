#pragma once
#include <string>
#include <string_view>

namespace parlivo::platform::text {

// Text made safe inside XML or HTML markup, in element content and in quoted attribute
// values: & < > " ' become entities.
std::string EscapeMarkup(std::string_view text);

} // namespace parlivo::platform::text
