/*
 * Checks that placeholders are filled by index, doubled braces become single ones, and a
 * placeholder without an argument stays as written.
 */
#include <gtest/gtest.h>

#include "platform/text/Format.h"

namespace parlivo::platform::text {
namespace {

TEST(Format, NumberedPlaceholders) {
    EXPECT_EQ(Format("FSMState {0} does not exist", 2), "FSMState 2 does not exist");
    EXPECT_EQ(Format("{1}-{0}-{{0}}-{5}", "a", true), "True-a-{0}-{5}");
    EXPECT_EQ(Format("/web/feedback?userid={0}&pn={1}"), "/web/feedback?userid={0}&pn={1}");
    EXPECT_EQ(Format("{0}", 0.5), "0.5");
}

} // namespace
} // namespace parlivo::platform::text
