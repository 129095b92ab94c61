/*
 * Covers the store of per-user state objects, in which UserProgress keeps each object in a cache
 * by id and writes it to the profile's settings as JSON only when asked to save. The small state
 * types below exist for these tests and give different JSON shapes under one mechanism. Tests
 * compare shared pointers to tell a cached object from one read again, and use Restart to empty
 * the cache. The id may be given or left to the type, in which case the class name is the key.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DataFixture.h"
#include "data/UserProgress.h"

namespace parlivo::test {
namespace {

using data::GlobalUser::TypeKey;
using data::GlobalUser::UserProgress;
using data::GlobalUser::UserState;

// The order of the fields in PARLIVO_JSON is their order in the stored text, which
// SetOnlyCachesUntilSaved compares character by character.
struct DialEntry {
    std::string phoneNumber;
    std::int64_t startTime = 0;
    PARLIVO_JSON(DialEntry, phoneNumber, startTime)
};

// Passing the class to its own base lets UserState work with the concrete type. The default region
// "+1" also serves as a marker: seeing it after a load means that the stored text had no region.
class DialHistory : public UserState<DialHistory> {
public:
    std::vector<DialEntry> entries;
    std::string region = "+1";
    PARLIVO_JSON(DialHistory, entries, region)
};

// Shares no field with DialHistory, so stored text for one tells the other nothing.
class DialState : public UserState<DialState> {
public:
    bool speaker = false;
    PARLIVO_JSON(DialState, speaker)
};

// Exists for its nested class, whose key must join both names.
struct Outer {
    class Inner : public UserState<Inner> {
    public:
        int n = 0;
        PARLIVO_JSON(Inner, n)
    };
};

TEST_F(DataTest, TypeKeysAreTheClassNamesWithNestingJoined) {
    EXPECT_EQ(TypeKey<DialHistory>(), "DialHistory");
    EXPECT_EQ(TypeKey<Outer::Inner>(), "Outer-Inner");
}

TEST_F(DataTest, CurrentReadsItsOwnKeyOnce) {
    fixture.Profile().Settings().SetString("UserProgress", R"({"version":2})");
    LogCapture log;
    auto& a = UserProgress::Current();
    auto& b = UserProgress::Current();
    EXPECT_EQ(&a, &b);
    // The log line repeats the stored text as it is loaded. Two calls with one line mean that the
    // second returned the object already built.
    EXPECT_EQ(log.Count(R"(UserProgress : {"version":2})"), 1);
}

TEST_F(DataTest, EmptyIdAndUnsavedIdGiveNone) {
    EXPECT_EQ(UserProgress::Current().GetUserState<DialHistory>(""), nullptr);
    EXPECT_EQ(UserProgress::Current().GetUserState<DialHistory>("DialHistory"), nullptr);
    EXPECT_EQ(UserProgress::Current().GetUserState<DialHistory>("", ""), nullptr);
}

TEST_F(DataTest, SetOnlyCachesUntilSaved) {
    auto state = std::make_shared<DialHistory>();
    state->entries.push_back({"555 0100", 1797949805});
    UserProgress::Current().SetUserState("history", state);
    // Equality of the pointers, not of the contents: the cache holds the caller's own object, so
    // later changes to it are seen by everyone who gets it.
    EXPECT_EQ(UserProgress::Current().GetUserState<DialHistory>("history"), state);
    EXPECT_FALSE(fixture.Profile().Settings().HasKey("history"));

    UserProgress::Current().SaveUserState("history");
    // Compact JSON in the declared field order, with region written although it still has its
    // default.
    EXPECT_EQ(fixture.Profile().Settings().GetString("history"),
              R"({"entries":[{"phoneNumber":"555 0100","startTime":1797949805}],"region":"+1"})");
    UserProgress::Current().SaveUserState("never-set"); // nothing cached: nothing written
    EXPECT_FALSE(fixture.Profile().Settings().HasKey("never-set"));
}

TEST_F(DataTest, SavedStateIsReadBackByAFreshProcess) {
    auto state = std::make_shared<DialHistory>();
    state->region = "+86";
    state->entries.push_back({"138 0000 0000", 7});
    // The `true` saves at once, as the key is in the store on the next line without a call to
    // SaveUserState.
    UserProgress::Current().SetUserState(state, true, "", "");
    EXPECT_TRUE(fixture.Profile().Settings().HasKey("DialHistory"));

    Restart();
    auto back = UserProgress::Current().GetUserState<DialHistory>("", "");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->region, "+86");
    ASSERT_EQ(back->entries.size(), 1u);
    EXPECT_EQ(back->entries[0].phoneNumber, "138 0000 0000");
    // Served from the cache from now on.
    EXPECT_EQ(UserProgress::Current().GetUserState<DialHistory>("DialHistory"), back);
}

// One id is used for two types. The cached object is a DialHistory, so a request for DialState
// cannot use it and parses the stored {"speaker":true} instead.
TEST_F(DataTest, CachedRecordOfAnotherTypeIsReloadedFromTheStore) {
    fixture.Profile().Settings().SetString("shared", R"({"speaker":true})");
    auto history = std::make_shared<DialHistory>();
    history->region = "+44";
    // Cached but not saved: "+44" never reaches the store, so it is lost once the entry is
    // replaced.
    UserProgress::Current().SetUserState("shared", history);
    auto state = UserProgress::Current().GetUserState<DialState>("shared");
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->speaker);
    // The history it replaced is gone from the cache: asking for one reads the store again.
    auto again = UserProgress::Current().GetUserState<DialHistory>("shared");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, history);
    // The stored text has no region, so the new object keeps the default "+1". Missing fields and
    // unknown ones such as speaker are not errors.
    EXPECT_EQ(again->region, "+1");
}

TEST_F(DataTest, UnreadableStoredStateGivesNoneAndKeepsTheText) {
    fixture.Profile().Settings().SetString("DialHistory", "{broken");
    LogCapture log;
    EXPECT_EQ(UserProgress::Current().GetUserState<DialHistory>("", ""), nullptr);
    EXPECT_TRUE(log.Has("cannot read state DialHistory"));
    // A failed read must not clear or replace the text, or the user's data would be lost for good.
    EXPECT_EQ(fixture.Profile().Settings().GetString("DialHistory"), "{broken");
}

TEST_F(DataTest, CloneIsADeepCopyThroughJson) {
    DialHistory state;
    state.entries.push_back({"1", 2});
    auto copy = state.Clone<DialHistory>();
    // The entries are a vector of values, and changing the copy's first one leaves the original at
    // "1", so nothing is shared between the two.
    copy->entries[0].phoneNumber = "changed";
    EXPECT_EQ(state.entries[0].phoneNumber, "1");
    EXPECT_EQ(copy->region, "+1");
}

} // namespace
} // namespace parlivo::test
