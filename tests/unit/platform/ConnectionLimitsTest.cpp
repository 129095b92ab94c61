#include <gtest/gtest.h>

#include <vector>

#include "platform/http/ConnectionLimits.h"

using parlivo::platform::http::ConnectionLimits;

TEST(ConnectionLimits, AFullServerGivesUpItsOldestWaitingConnectionAndNeverABusyOne) {
    ConnectionLimits limits({4, 3});
    std::vector<std::string> closed;
    auto Admit = [&](const std::string& peer, const std::string& name) {
        return limits.Admit(peer, [&closed, name] { closed.push_back(name); });
    };
    auto a1 = Admit("a", "a1");
    auto a2 = Admit("a", "a2");
    auto a3 = Admit("a", "a3");
    a1->Waiting(false); // a request in progress
    // A fourth from the same address: its oldest waiting one goes (a2), not the busy a1.
    auto a4 = Admit("a", "a4");
    ASSERT_TRUE(a4);
    EXPECT_EQ(closed, std::vector<std::string>{"a2"});
    EXPECT_EQ(limits.Held(), 3u);

    // Another address fills the server; the next one evicts the oldest wait of any address.
    auto b1 = Admit("b", "b1");
    EXPECT_EQ(limits.Held(), 4u);
    a3->Waiting(true); // waits again for its next request: now the newest wait
    auto b2 = Admit("b", "b2");
    ASSERT_TRUE(b2);
    EXPECT_EQ(closed, (std::vector<std::string>{"a2", "a4"}));

    // Every held connection busy: a new one is refused and nothing is closed.
    for (auto* s : {a1.get(), a3.get(), b1.get(), b2.get()}) s->Waiting(false);
    EXPECT_FALSE(Admit("c", "c1"));
    EXPECT_EQ(closed.size(), 2u);
    EXPECT_EQ(limits.Refused(), 1u);
    EXPECT_EQ(limits.Evicted(), 2u);

    // A connection that ends frees its place.
    b1.reset();
    EXPECT_TRUE(Admit("c", "c1"));
    // A slot that outlives the table is harmless.
    auto late = std::make_unique<ConnectionLimits>(ConnectionLimits::Options{1, 1});
    auto kept = late->Admit("x", [] {});
    late.reset();
    kept->Waiting(true);
    kept.reset();
}
