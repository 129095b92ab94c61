/*
 * Turns the page's JSON text into a typed PageMessage or an Invalid error with a reason. The size
 * is checked before parsing, then the field "t" selects a branch that fills in the fields of that
 * type and leaves the rest at their defaults. The field readers throw on a wrong type or range,
 * and ParsePageMessage turns that into the returned error, so one bad field refuses the whole
 * message. Whether an id names a live element is not checked here; PageInput does that.
 */
#include "platform/ui/PageMessage.h"

#include <algorithm>
#include <cmath>

#include "platform/text/Json.h"

namespace parlivo::platform::ui {
namespace {

using nlohmann::json;

// Not derived from std::exception, so it needs its own catch clause, which passes the reason on
// without a prefix.
struct Bad {
    std::string why;
};

// A missing or null field gives the fallback; a value of another type is refused, even a numeric
// string such as "12".
float Num(const json& j, const char* key, float fallback = 0) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_number()) throw Bad{std::string("field ") + key + " is not a number"};
    double v = it->get<double>();
    // Checked as a double, before narrowing. Whole numbers up to 1e7 are exact in a float and fit
    // an int, which the casts in ParsePageMessage rely on.
    if (!std::isfinite(v) || std::fabs(v) > 1e7) throw Bad{std::string("field ") + key + " is out of range"};
    return static_cast<float>(v);
}

// Unlike Num and Str, this has no default: a missing id throws. So do -1 and 7.0, as the number
// must be a non-negative integer.
std::uint64_t Id(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) {
        if (it != j.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
        throw Bad{std::string("field ") + key + " is not an element id"};
    }
    return it->get<std::uint64_t>();
}

// The limit counts bytes of UTF-8, not characters, and a longer string is refused, not cut.
std::string Str(const json& j, const char* key, std::size_t maxLen) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw Bad{std::string("field ") + key + " is not a string"};
    auto s = it->get<std::string>();
    if (s.size() > maxLen) throw Bad{std::string("field ") + key + " is too long"};
    return s;
}

// The event names a page may send as input. "scrollstopped" is not among them, as PageInput raises
// it itself for a scrollend message.
const char* kEvents[] = {"click", "pointerdown", "pointerup", "pointermove", "pointercancel", "pointerleave", "pointerenter"};

} // namespace

Result<PageMessage> ParsePageMessage(std::string_view text) {
    if (text.size() > MaxPageMessageBytes) {
        return Error{ErrorKind::Invalid, "message of " + std::to_string(text.size()) + " bytes is too large"};
    }
    json j = text::ParseJsonOrDiscarded(text);
    if (j.is_discarded()) {
        return Error{ErrorKind::Invalid, "message is not JSON"};
    }
    if (!j.is_object()) {
        return Error{ErrorKind::Invalid, "message is not a JSON object"};
    }
    try {
        PageMessage m;
        std::string t = Str(j, "t", 32);
        if (t == "hello") {
            m.type = PageMessage::Type::Hello;
            m.screenWidth = Num(j, "w");
            m.screenHeight = Num(j, "h");
            // Num gives 0 for a missing size, so absent, zero and negative sizes all stop here.
            if (m.screenWidth < 1 || m.screenHeight < 1) throw Bad{"screen size is missing"};
            if (auto s = j.find("safe"); s != j.end() && s->is_object()) {
                m.safeLeft = std::max(0.0f, Num(*s, "l"));
                m.safeTop = std::max(0.0f, Num(*s, "t"));
                m.safeRight = std::max(0.0f, Num(*s, "r"));
                m.safeBottom = std::max(0.0f, Num(*s, "b"));
            }
            m.language = Str(j, "lang", 64);
            m.code = Str(j, "code", 128);
        } else if (t == "input") {
            m.type = PageMessage::Type::Input;
            m.id = Id(j, "id");
            m.event = Str(j, "type", 32);
            bool known = false;
            for (auto* e : kEvents) known = known || m.event == e;
            if (!known) throw Bad{"unknown input event " + m.event.substr(0, 32)};
            m.x = Num(j, "x");
            m.y = Num(j, "y");
            m.dx = Num(j, "dx");
            m.dy = Num(j, "dy");
            // Clamped before the cast, which then drops the fraction: -3 becomes 0, 2.9 becomes 2
            // and 50 becomes 20.
            m.touches = static_cast<int>(std::clamp(Num(j, "touches"), 0.0f, 20.0f));
            m.pointerId = static_cast<int>(Num(j, "pointer"));
        } else if (t == "value") {
            m.type = PageMessage::Type::Value;
            m.id = Id(j, "id");
            m.value = Str(j, "value", 65536);
            // Older pages send no count: 0, which lets every app update through.
            m.seq = j.contains("n") ? Id(j, "n") : 0;
        } else if (t == "geom") {
            m.type = PageMessage::Type::Geometry;
            auto items = j.find("items");
            if (items == j.end() || !items->is_array()) throw Bad{"geometry without items"};
            // The byte limit alone would let more through: at about 12 bytes for the shortest
            // item, 1 MiB holds over 80000.
            if (items->size() > 50000) throw Bad{"too many geometry items"};
            for (auto& it : *items) {
                // [id, x, y, w, h, contentW, contentH, scrollX, scrollY, rotation, displayed, hasImage]
                if (!it.is_array() || it.size() < 5) throw Bad{"geometry item is not an array of at least 5"};
                Geometry g;
                // Id and Num look fields up by key, so each array entry is wrapped in a one-key
                // object to get the same checks.
                json obj = {{"id", it[0]}};
                auto id = Id(obj, "id");
                // Entries past the end of a short item read as 0, so [7, 10, 20, 100, 50] is
                // element 7 at (10, 20), sized 100 x 50, with no content size, scroll or rotation.
                auto at = [&](std::size_t i) -> float {
                    if (i >= it.size()) return 0;
                    json o = {{"v", it[i]}};
                    return Num(o, "v");
                };
                g.layout = Rect{at(1), at(2), at(3), at(4)};
                g.contentWidth = at(5);
                g.contentHeight = at(6);
                g.scrollX = at(7);
                g.scrollY = at(8);
                g.rotation = at(9);
                // Only a missing entry means displayed; an explicit null reads as 0 and so means
                // hidden.
                g.displayed = it.size() > 10 ? at(10) != 0 : true;
                g.hasBackgroundImage = it.size() > 11 ? at(11) != 0 : false;
                g.known = true;
                m.geometry.emplace_back(id, g);
            }
        } else if (t == "scroll") {
            m.type = PageMessage::Type::Scroll;
            m.id = Id(j, "id");
            m.x = Num(j, "x");
            m.y = Num(j, "y");
        } else if (t == "scrollend") {
            m.type = PageMessage::Type::ScrollEnd;
            m.id = Id(j, "id");
        } else if (t == "vis") {
            m.type = PageMessage::Type::Visibility;
            auto h = j.find("hidden");
            // Required, because the default of false would otherwise report the page as visible.
            if (h == j.end() || !h->is_boolean()) throw Bad{"visibility without hidden"};
            m.hidden = h->get<bool>();
        } else if (t == "touches") {
            m.type = PageMessage::Type::Touches;
            m.touches = static_cast<int>(std::clamp(Num(j, "n"), 0.0f, 20.0f));
        } else if (t == "applied") {
            m.type = PageMessage::Type::Applied;
            m.seq = Id(j, "seq");
        } else if (t == "device") {
            m.type = PageMessage::Type::Device;
            // Moves the whole object out, "t" included, so j must not be read after this.
            m.device = std::move(j);
        } else {
            return Error{ErrorKind::Invalid, "unknown message type " + t.substr(0, 32)};
        }
        return m;
    } catch (const Bad& b) {
        return Error{ErrorKind::Invalid, b.why};
    } catch (const std::exception& e) {
        // Catches what the libraries throw, such as a JSON type error or a failed allocation.
        return Error{ErrorKind::Invalid, std::string("unreadable message: ") + e.what()};
    }
}

} // namespace parlivo::platform::ui
