// Wrong pairing codes: per address, and across all addresses.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/http/CodeAttempts.h"
#include "support/TestSupport.h"

using parlivo::platform::http::CodeAttempts;
using parlivo::test::LogCapture;

namespace {

const std::string kCode = "12345678";
const std::string kWrong = "00000000";

std::string Address(int i) { return "10.0.0." + std::to_string(i); }

// The budget: 20 wrong codes a minute across all addresses.
constexpr std::size_t kBudget = 20;
constexpr double kWindow = 60;

} // namespace

// Seen once: a neighbour who changes address every 5 tries checks 126 codes a
// second: past a budget of wrong codes across all addresses, every address waits.
TEST(CodeAttempts, WrongCodesFromRotatingAddressesMakeEveryAddressWait) {
    LogCapture log;
    CodeAttempts attempts;
    double now = 1000;
    // Four wrong codes from each address: none of them reaches its own lock-out.
    int tried = 0;
    for (int address = 0; tried < int(kBudget); ++address) {
        for (int k = 0; k < CodeAttempts::FreeTries - 1 && tried < int(kBudget); ++k, ++tried) {
            EXPECT_EQ(attempts.Check(Address(address), kWrong, kCode, now), CodeAttempts::Result::Wrong) << tried;
            now += 0.01;
        }
    }
    // Now every address waits, even one that never tried and has the right code.
    EXPECT_EQ(attempts.Check("10.0.9.9", kCode, kCode, now), CodeAttempts::Result::Locked);
    EXPECT_EQ(attempts.Check(Address(0), kCode, kCode, now), CodeAttempts::Result::Locked);
    EXPECT_GT(attempts.WaitLeft("10.0.9.9", now), kWindow - 1);
    EXPECT_EQ(log.Count("pairing is under attack", true), 1);
    // The wait is over after the window; the next flood is not announced again.
    now += kWindow + 0.1;
    EXPECT_EQ(attempts.WaitLeft("10.0.9.9", now), 0.0);
    for (std::size_t i = 0; i < kBudget; ++i) attempts.Check("10.1.0." + std::to_string(i), kWrong, kCode, now);
    EXPECT_EQ(attempts.Check("10.0.9.9", kCode, kCode, now), CodeAttempts::Result::Locked);
    EXPECT_EQ(log.Count("pairing is under attack", true), 1) << "said once";
    now += kWindow + 0.1;
    EXPECT_EQ(attempts.Check("10.0.9.9", kCode, kCode, now), CodeAttempts::Result::Accepted);

    // A guesser that changes address every few tries, trying as fast as it is answered for
    // an hour, has only about GlobalBudget codes a minute checked.
    CodeAttempts fresh;
    int checked = 0;
    double t = 0;
    for (int i = 0; t < 3600; ++i, t += 1.0 / 126) {
        if (fresh.Check(Address(i / 4 % 250) + "." + std::to_string(i / 1000), kWrong, kCode, t) == CodeAttempts::Result::Wrong) ++checked;
    }
    EXPECT_LE(checked, int(kBudget) * 61) << "wrong codes checked in an hour";
}

TEST(CodeAttempts, AFewWrongCodesFromOneAddressStillLockOnlyThatAddress) {
    CodeAttempts attempts;
    double now = 0;
    // Distinct wrong codes: a page that retries one code it was once given guesses nothing new.
    for (int i = 0; i < CodeAttempts::FreeTries; ++i) attempts.Check("a", "0000000" + std::to_string(i), kCode, now);
    EXPECT_EQ(attempts.Check("a", kCode, kCode, now), CodeAttempts::Result::Locked);
    EXPECT_EQ(attempts.Check("b", kCode, kCode, now), CodeAttempts::Result::Accepted);
}
