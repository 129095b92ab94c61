/*
 * Passes parsing and writing on to nlohmann's library, for Json, which sorts its keys, and
 * OrderedJson, which keeps their order of insertion.
 */
#include "platform/text/Json.h"

namespace parlivo::platform::text {

Json ParseJson(std::string_view text) { return Json::parse(text); }
OrderedJson ParseOrderedJson(std::string_view text) { return OrderedJson::parse(text); }
// The null means no parser callback; false turns exceptions off.
Json ParseJsonOrDiscarded(std::string_view text) { return Json::parse(text, nullptr, false); }
OrderedJson ParseOrderedJsonOrDiscarded(std::string_view text) { return OrderedJson::parse(text, nullptr, false); }

// An indent of -1 puts everything on one line; false leaves non-ASCII characters unescaped.
std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

} // namespace parlivo::platform::text
