/*
 * Checks which languages an engine claims for recognition, translation and speech. The offline
 * answers depend on the mode files in a temporary folder named by an environment variable, so the
 * variable is set before the first question and removed at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/speech/LanguageAbilities.h"
#include "support/TestSupport.h"

using parlivo::platform::speech::LanguageAbilities;

// The offline engine answers from the installed pairs: a folder of mode files stands in.
TEST(LanguageAbilities, OfflineCoversEnglishSpeechAndTheInstalledPairs) {
    parlivo::test::TempDir modes;
    // The names mix three-letter and two-letter codes on purpose: eng-spa has to serve en-US to
    // es-ES, and es-pt has to serve es-ES to pt-PT.
    for (const char* m : {"eng-spa", "spa-eng", "es-pt"}) std::ofstream(modes.Path() / (std::string(m) + ".mode")) << "x";
    ::setenv("PARLIVO_APERTIUM_MODES", modes.Path().c_str(), 1);
    struct Case {
        const char* from;
        const char* to;
        bool translates;
    };
    // Pairs have a direction: es-pt gives no way from pt-PT back to es-ES. A language into itself
    // counts as covered although no such mode is installed.
    for (auto [from, to, translates] : {Case{"en-US", "es-ES", true}, Case{"es-ES", "en-US", true}, Case{"es-ES", "pt-PT", true},
                                        Case{"pt-PT", "es-ES", false}, Case{"zh-CN", "en-US", false}, Case{"en-US", "en-US", true}})
        EXPECT_EQ(LanguageAbilities::Translates("offline", from, to), translates) << from << " " << to;
    EXPECT_TRUE(LanguageAbilities::Recognises("offline", "en-US"));
    EXPECT_FALSE(LanguageAbilities::Recognises("offline", "zh-CN"));
    // Portuguese appears only as the target of es-pt, so it can be translated to, and spoken, but
    // not translated from.
    auto pt = LanguageAbilities::For("offline", "pt-PT", {"zh-CN", "en-US", "es-ES", "pt-PT"});
    EXPECT_FALSE(pt.recognise);
    EXPECT_FALSE(pt.translateFrom);
    EXPECT_TRUE(pt.translateTo);
    EXPECT_TRUE(pt.speak);
    // An engine that said nothing is taken to cover everything.
    EXPECT_TRUE(LanguageAbilities::Recognises("cloud", "zh-CN"));
    EXPECT_TRUE(LanguageAbilities::Translates("cloud", "zh-CN", "ko-KR"));
    ::unsetenv("PARLIVO_APERTIUM_MODES");
}
