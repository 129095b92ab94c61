/*
 * Runs LanguageTagFromLocale over a table of locale names: anything from "." or "@" on is dropped
 * and "_" becomes "-", so "de_DE@euro" gives "de-DE", while "fr" passes unchanged.
 */
#include <gtest/gtest.h>

#include "platform/engine/DeviceServices.h"

namespace parlivo::platform::engine {
namespace {

TEST(LanguageTagFromLocale, Table) {
    struct Case {
        const char* locale;
        const char* tag;
    };
    const Case cases[] = {{"en_US.UTF-8", "en-US"}, {"zh_CN", "zh-CN"}, {"de_DE@euro", "de-DE"},
                          {"C", ""},                {"POSIX", ""},      {"", ""},
                          {"C.UTF-8", ""},          {"fr", "fr"}};
    for (auto& c : cases) {
        EXPECT_EQ(LanguageTagFromLocale(c.locale), c.tag) << c.locale;
    }
}

} // namespace
} // namespace parlivo::platform::engine
