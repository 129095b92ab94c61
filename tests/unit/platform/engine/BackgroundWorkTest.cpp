#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/engine/BackgroundWork.h"
#include "platform/engine/CompletionTarget.h"
#include "platform/engine/Player.h"

using namespace parlivo::platform::engine;
using namespace std::chrono_literals;

// A session ending on its own thread at quit reports back to the player's context. The
// player must not let its context go while that job still runs.
TEST(BackgroundWork, PlayerOutlivesTheJobsThatReportToIt) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    {
        Player player(Player::Options{true, 60});
        auto target = std::make_shared<CompletionTarget>(player.Executor());
        BackgroundWork::Run("slow stop", [finished, delivered, target] {
            std::this_thread::sleep_for(200ms);
            target->Post([delivered] { delivered->store(true); });
            finished->store(true);
        });
    }
    EXPECT_TRUE(finished->load()) << "the player waited for the job";
    EXPECT_FALSE(delivered->load()) << "what it posted went with the context, unrun";
    EXPECT_EQ(BackgroundWork::Running(), 0);
}

TEST(BackgroundWork, WaitGivesUpAfterItsLimitAndNamesWhatRuns) {
    std::atomic<bool> release = false;
    BackgroundWork::Run("stuck job", [&release] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(BackgroundWork::WaitAll(50ms));
    release = true;
    EXPECT_TRUE(BackgroundWork::WaitAll(5s));
}

TEST(BackgroundWork, AThrowingJobStillEnds) {
    BackgroundWork::Run("throws", [] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(BackgroundWork::WaitAll(5s));
}

TEST(CompletionTarget, KeepsTheContextRunningUntilTheCompletionIsPosted) {
    asio::io_context io;
    bool ran = false;
    auto target = std::make_shared<CompletionTarget>(io.get_executor());
    std::thread worker([target, &ran] {
        std::this_thread::sleep_for(50ms);
        target->Post([&ran] { ran = true; });
    });
    io.run(); // returns only once the posted completion has run
    worker.join();
    EXPECT_TRUE(ran);
}

TEST(CompletionTarget, ACompletionForADestroyedContextIsDroppedUntouched) {
    auto io = std::make_unique<asio::io_context>();
    CompletionTarget target(io->get_executor());
    io.reset();
    bool ran = false;
    EXPECT_FALSE(target.Post([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
}
