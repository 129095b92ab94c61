#pragma once
// One way of writing and reading the JSON of plain data classes, used by every store and
// message: members as keys in declaration order, compact, nulls as null, unknown keys
// ignored, missing (or null) keys left at their defaults, UTF-8 written as is.
//
//   struct User { std::string user_id; int64_t created = 0; PARLIVO_JSON(User, user_id, created) };
//   std::string text = ToJson(user);  User back = FromJson<User>(text);
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/Result.h"

namespace parlivo::platform::text {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The parser and the writer are compiled once, in Json.cpp, rather than in every file that
// reads or writes JSON: they are most of the library's code.

// Reads text; throws (std::exception) with the parser's message on malformed text.
Json ParseJson(std::string_view text);
OrderedJson ParseOrderedJson(std::string_view text);
// Reads text; a discarded value (is_discarded()) on malformed text.
Json ParseJsonOrDiscarded(std::string_view text);
OrderedJson ParseOrderedJsonOrDiscarded(std::string_view text);

// Compact text; invalid UTF-8 is replaced, not fatal.
std::string Dump(const OrderedJson& j);
std::string Dump(const Json& j);

} // namespace parlivo::platform::text

namespace parlivo::platform::text::json_detail {
// A number read into a member that cannot hold it is refused like a value of the wrong
// type: the library would convert 1e44 into an int without a check, which is undefined.
template <typename M, typename BasicJsonType>
void RequireInRange(const BasicJsonType& v) {
    if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) {
        if (!v.is_number()) return; // the library reports the wrong type itself
        bool fits = true;
        if (v.is_number_float()) {
            const double d = v.template get<double>();
            if constexpr (std::is_floating_point_v<M>) {
                fits = !std::isfinite(d) || std::fabs(d) <= double(std::numeric_limits<M>::max());
            } else {
                fits = std::isfinite(d) && d >= double(std::numeric_limits<M>::lowest()) &&
                       d < double(std::numeric_limits<M>::max()) + 1.0;
            }
        } else if constexpr (std::is_integral_v<M>) {
            if (v.is_number_unsigned()) {
                fits = std::in_range<M>(v.template get<std::uint64_t>());
            } else {
                fits = std::in_range<M>(v.template get<std::int64_t>());
            }
        }
        if (!fits) throw std::out_of_range("number " + Dump(v) + " is out of range");
    }
}
} // namespace parlivo::platform::text::json_detail

namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
    template <typename BasicJsonType>
    static void to_json(BasicJsonType& j, const std::optional<T>& value) {
        if (value) {
            j = *value;
        } else {
            j = nullptr;
        }
    }
    template <typename BasicJsonType>
    static void from_json(const BasicJsonType& j, std::optional<T>& value) {
        if (j.is_null()) {
            value.reset();
        } else {
            ::parlivo::platform::text::json_detail::RequireInRange<T>(j);
            value = j.template get<T>();
        }
    }
};
} // namespace nlohmann

namespace parlivo::platform::text {

namespace json_detail {
template <typename BasicJsonType, typename M>
void ReadMember(const BasicJsonType& j, const char* key, M& member) {
    auto it = j.find(key);
    if (it == j.end()) return;
    if constexpr (!requires { typename M::value_type; member.has_value(); }) {
        if (it->is_null()) return;
    }
    RequireInRange<M>(*it);
    it->get_to(member);
}

template <typename BasicJsonType>
void RequireObject(const BasicJsonType& j, const char* type) {
    if (!j.is_object()) {
        throw std::invalid_argument(std::string("expected a JSON object for ") + type + ", found " + j.type_name());
    }
}
} // namespace json_detail

// Compact text of a value, keys in declaration order; invalid UTF-8 is replaced, not fatal.
template <typename T>
std::string ToJson(const T& value) {
    OrderedJson j = value;
    return Dump(j);
}

// Reads a value; throws (std::exception) with the parser's message on malformed text.
template <typename T>
T FromJson(std::string_view text) {
    return ParseOrderedJson(text).template get<T>();
}

// Reads a value; an Invalid error with the parser's message on malformed text.
template <typename T>
Result<T> TryFromJson(std::string_view text) {
    try {
        return FromJson<T>(text);
    } catch (const std::exception& e) {
        return Error{ErrorKind::Invalid, e.what()};
    }
}

} // namespace parlivo::platform::text

#define PARLIVO_JSON_TO_ONE(m) nlohmann_json_j[#m] = nlohmann_json_t.m;
#define PARLIVO_JSON_FROM_ONE(m) ::parlivo::platform::text::json_detail::ReadMember(nlohmann_json_j, #m, nlohmann_json_t.m);

// Inside a class: declares its JSON form over the listed members.
#define PARLIVO_JSON(Type, ...)                                                                                  \
    template <typename BasicJsonType>                                                                            \
    friend void to_json(BasicJsonType& nlohmann_json_j, const Type& nlohmann_json_t) {                           \
        nlohmann_json_j = BasicJsonType::object();                                                               \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_TO_ONE, __VA_ARGS__))                              \
    }                                                                                                            \
    template <typename BasicJsonType>                                                                            \
    friend void from_json(const BasicJsonType& nlohmann_json_j, Type& nlohmann_json_t) {                         \
        ::parlivo::platform::text::json_detail::RequireObject(nlohmann_json_j, #Type);                           \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_FROM_ONE, __VA_ARGS__))                            \
    }

// Outside a class, in the class's namespace.
#define PARLIVO_JSON_EXTERNAL(Type, ...)                                                                         \
    template <typename BasicJsonType>                                                                            \
    inline void to_json(BasicJsonType& nlohmann_json_j, const Type& nlohmann_json_t) {                           \
        nlohmann_json_j = BasicJsonType::object();                                                               \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_TO_ONE, __VA_ARGS__))                              \
    }                                                                                                            \
    template <typename BasicJsonType>                                                                            \
    inline void from_json(const BasicJsonType& nlohmann_json_j, Type& nlohmann_json_t) {                         \
        ::parlivo::platform::text::json_detail::RequireObject(nlohmann_json_j, #Type);                           \
        NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(PARLIVO_JSON_FROM_ONE, __VA_ARGS__))                            \
    }
