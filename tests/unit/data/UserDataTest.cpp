/*
 * Checks the language pair and speech credentials kept by UserData, which answers from a cache
 * placed in front of the profile's settings. The tests work on the two sides separately: they
 * write to the settings behind the cache, or use Restart or ResetForTests to make the next read go
 * to the store again. Languages are stored under their enumerator names, while the credentials
 * last only as long as the process.
 */
#include <gtest/gtest.h>

#include "DataFixture.h"
#include "data/UserData.h"

namespace parlivo::test {
namespace {

using data::LanguageType;
using data::UserData;

// Both values are read twice but logged once, because the second read is answered from the cache.
TEST_F(DataTest, FirstRunGivesChineseAndEnglishAndLogsEachOnce) {
    LogCapture log;
    EXPECT_EQ(UserData::FirstLanguage(), LanguageType::Chinese);
    EXPECT_EQ(UserData::SecondLanguage(), LanguageType::English);
    EXPECT_EQ(UserData::FirstLanguage(), LanguageType::Chinese);
    EXPECT_EQ(UserData::SecondLanguage(), LanguageType::English);
    EXPECT_EQ(log.Count("=== Get Local FirstLanguage ===Chinese"), 1);
    EXPECT_EQ(log.Count("=== Get Local SecondLanguage ===English"), 1);
    // Reading alone stores nothing.
    EXPECT_FALSE(fixture.Profile().Settings().HasKey("firstLanguage"));
}

TEST_F(DataTest, LanguagePairSurvivesARestart) {
    UserData::SetFirstLanguage(LanguageType::Japanese);
    UserData::SetSecondLanguage(LanguageType::Cantonese);
    // The text is the enumerator's name, not its number, so renaming an enumerator would orphan
    // settings already stored.
    EXPECT_EQ(fixture.Profile().Settings().GetString("firstLanguage"), "Japanese");
    EXPECT_EQ(fixture.Profile().Settings().GetString("secondLanguage"), "Cantonese");

    Restart();
    // The capture starts after the restart, so the line it finds comes from loading the stored
    // value and not from the calls above.
    LogCapture log;
    EXPECT_EQ(UserData::FirstLanguage(), LanguageType::Japanese);
    EXPECT_EQ(UserData::SecondLanguage(), LanguageType::Cantonese);
    EXPECT_TRUE(log.Has("=== Get Local FirstLanguage ===Japanese"));
}

TEST_F(DataTest, SwappingThePairWritesBoth) {
    // The order matters: the second language (English) is read before it is overwritten. By the
    // next line the old first language is gone, so Chinese is written out by name.
    UserData::SetFirstLanguage(UserData::SecondLanguage());
    UserData::SetSecondLanguage(LanguageType::Chinese);
    Restart();
    EXPECT_EQ(UserData::FirstLanguage(), LanguageType::English);
    EXPECT_EQ(UserData::SecondLanguage(), LanguageType::Chinese);
}

TEST_F(DataTest, SettingTheCachedValueWritesNothing) {
    // This read puts the default into the cache, which makes the set below an equal one that has
    // nothing to store.
    EXPECT_EQ(UserData::FirstLanguage(), LanguageType::Chinese);
    UserData::SetFirstLanguage(LanguageType::Chinese);
    EXPECT_FALSE(fixture.Profile().Settings().HasKey("firstLanguage"));

    UserData::SetFirstLanguage(LanguageType::French);
    // Another writer changes the store behind the cache: an equal set leaves it alone.
    fixture.Profile().Settings().SetString("firstLanguage", "German");
    // The cache still says French, so this set returns without touching the store and German
    // stays. Comparing with the store instead would overwrite it.
    UserData::SetFirstLanguage(LanguageType::French);
    EXPECT_EQ(fixture.Profile().Settings().GetString("firstLanguage"), "German");
}

TEST_F(DataTest, StoredTextThatIsNoLanguageFallsBackToTheDefault) {
    // Among these, "japanese" shows that letter case counts and "3" that a number is not accepted
    // for a name.
    const char* bad[] = {"japanese", "", "Max", "Uninitialized", "3"};
    for (auto* text : bad) {
        SCOPED_TRACE(text);
        fixture.Profile().Settings().SetString("secondLanguage", text);
        // Without this the second round would get the English cached by the first, and the new
        // text would never be parsed.
        UserData::ResetForTests();
        EXPECT_EQ(UserData::SecondLanguage(), LanguageType::English);
    }
}

TEST_F(DataTest, SpeechCredentialsAreNeverStored) {
    UserData::SetSpeechKey("k-123");
    UserData::SetSpeechRegion("offline");
    EXPECT_EQ(UserData::SpeechKey(), "k-123");
    EXPECT_EQ(UserData::SpeechRegion(), "offline");
    // Up to here the values came from memory. The restart shows that nothing had been written from
    // which they could be loaded.
    Restart();
    EXPECT_EQ(UserData::SpeechKey(), "");
    EXPECT_EQ(UserData::SpeechRegion(), "");
    EXPECT_FALSE(fixture.Profile().Settings().HasKey("SpeechKey"));
}

} // namespace
} // namespace parlivo::test
