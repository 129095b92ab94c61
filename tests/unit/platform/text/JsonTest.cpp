/*
 * Round trips between structs and JSON text are checked here, on small structs that list their
 * members in PARLIVO_JSON. FromJson gives the value directly, while TryFromJson gives a result
 * that tests false and carries an error text when the input is refused. Both leave a member at its
 * default if the text does not mention it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Json.h"

namespace parlivo::platform::text {
namespace {
struct Inner {
    std::string name;
    bool flag = false;
    PARLIVO_JSON(Inner, name, flag)
};
// The member names are out of alphabetical order on purpose of the first check: a writer that
// sorts its keys would put alpha before zeta.
struct Sample {
    std::string zeta = "z";
    std::int64_t alpha = 7;
    std::optional<std::string> maybe;
    std::vector<Inner> items;
    PARLIVO_JSON(Sample, zeta, alpha, maybe, items)
};
} // namespace

TEST(Json, DeclarationOrderCompactNullsAndDefaults) {
    Sample s;
    s.items.push_back({"中文", true});
    EXPECT_EQ(ToJson(s), R"({"zeta":"z","alpha":7,"maybe":null,"items":[{"name":"中文","flag":true}]})");
    // A null for a plain member keeps its default, so zeta stays "z"; an unknown key is skipped
    // and the absent items stay empty.
    auto back = FromJson<Sample>(R"({"alpha":3,"unknown":1,"zeta":null,"maybe":"m"})");
    EXPECT_EQ(back.alpha, 3);
    EXPECT_EQ(back.zeta, "z");
    EXPECT_EQ(back.maybe.value(), "m");
    EXPECT_TRUE(back.items.empty());
    // Valid JSON, but an array cannot fill a struct.
    EXPECT_FALSE(TryFromJson<Sample>("[1,2]"));
    auto malformed = TryFromJson<Sample>("{not json");
    EXPECT_FALSE(malformed);
    EXPECT_FALSE(malformed.ErrorText().empty());
}


namespace {
struct Numbers {
    std::int32_t small = 0;
    std::optional<std::int32_t> maybe;
    std::int64_t big = 0;
    std::uint32_t count = 0;
    float ratio = 0;
    PARLIVO_JSON(Numbers, small, maybe, big, count, ratio)
};
} // namespace

// A number that does not fit its member is refused like a wrong type (the library's own
// conversion of 1e44 into an int is undefined); one that fits reads as before.
TEST(Json, NumbersOutsideTheMembersRangeAreRefused) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // The refused values lie just past a limit or far beyond it: 2147483648 is one more than an
    // int32 holds, and 9.3e18 is above the int64 maximum of about 9.22e18. A fraction of zero, as
    // in 3.0, still counts as an integer.
    for (auto c : {Case{R"({"small":2147483647,"big":-9223372036854775808,"count":4294967295,"ratio":1.5})", true},
                   Case{R"({"small":-2147483648,"maybe":7,"big":9223372036854775807})", true},
                   Case{R"({"small":3.0,"maybe":null})", true},
                   Case{R"({"small":1e44})", false},
                   Case{R"({"small":2147483648})", false},
                   Case{R"({"maybe":1e44})", false},
                   Case{R"({"maybe":-2147483649})", false},
                   Case{R"({"big":9.3e18})", false},
                   Case{R"({"big":18446744073709551615})", false},
                   Case{R"({"count":-1})", false},
                   Case{R"({"ratio":1e300})", false}}) {
        SCOPED_TRACE(c.text);
        auto value = TryFromJson<Numbers>(c.text);
        EXPECT_EQ(bool(value), c.accepted);
    }
    auto read = FromJson<Numbers>(R"({"small":3.0,"maybe":-5,"big":1700000000000})");
    EXPECT_EQ(read.small, 3);
    EXPECT_EQ(read.maybe, -5);
    EXPECT_EQ(read.big, 1700000000000);
}

} // namespace parlivo::platform::text
