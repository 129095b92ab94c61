#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Result.h"

#include "platform/ui/Element.h"

namespace parlivo::platform::ui {

// One message from the page, read from untrusted text. Anything malformed, of an unknown
// type or too large is refused by ParsePageMessage with a one-line reason.
struct PageMessage {
    enum class Type { Hello, Input, Value, Geometry, Scroll, ScrollEnd, Visibility, Touches, Applied, Device };
    Type type = Type::Hello;

    // hello
    float screenWidth = 0, screenHeight = 0; // pixels
    float safeLeft = 0, safeTop = 0, safeRight = 0, safeBottom = 0; // pixels
    std::string language;
    std::string code; // pairing code
    // input / value / scroll / scrollend
    std::uint64_t id = 0;
    std::string event; // click, pointerdown, ...
    float x = 0, y = 0, dx = 0, dy = 0;
    int touches = 0;
    int pointerId = 0;
    std::string value;
    // geometry
    std::vector<std::pair<std::uint64_t, Geometry>> geometry;
    // visibility
    bool hidden = false;
    // applied: the batch sequence number the page has rendered; value: the page's count of
    // the value messages it has sent
    std::uint64_t seq = 0;
    // device: the reply of a device request, kept as it came
    nlohmann::json device;
};

constexpr std::size_t MaxPageMessageBytes = 1 << 20;

Result<PageMessage> ParsePageMessage(std::string_view text);

} // namespace parlivo::platform::ui
