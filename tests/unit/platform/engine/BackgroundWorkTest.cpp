#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/engine/BackgroundWork.h"
#include "platform/engine/CompletionTarget.h"
#include "platform/engine/Player.h"
#include "platform/speech/AwaitThread.h"

using namespace parlivo::platform::engine;
using namespace std::chrono_literals;

// A session ending on its own thread at quit reports back to the player's context. The
// player must not let its context go while that job still runs.
TEST(BackgroundWork, PlayerOutlivesTheJobsThatReportToIt) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    {
        Player player(Player::Options{true, 60});
        auto target = std::make_shared<CompletionTarget<>>(player.Executor(), [delivered] { delivered->store(true); });
        BackgroundWork::Run("slow stop", [finished, target] {
            std::this_thread::sleep_for(200ms);
            target->Post();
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
    auto target = std::make_shared<CompletionTarget<int>>(io.get_executor(), [&ran](int v) { ran = v == 7; });
    std::thread worker([target] {
        std::this_thread::sleep_for(50ms);
        target->Post(7);
    });
    io.run(); // returns only once the posted completion has run
    worker.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(target->Post(8)) << "a completion runs once";
}

// What the completion owns (a suspended coroutine's frame, say) goes with the context it
// was made for, while that context can still unwind it; a late result touches nothing.
TEST(CompletionTarget, ACompletionForADestroyedContextGoesWithTheContext) {
    auto io = std::make_unique<asio::io_context>();
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    bool ran = false;
    CompletionTarget<> target(io->get_executor(), [owned = std::move(owned), &ran] { ran = true; });
    io.reset();
    EXPECT_TRUE(watch.expired()) << "the context's shutdown destroyed the completion";
    EXPECT_FALSE(target.Post());
    EXPECT_FALSE(ran);
}

// A coroutine waiting on another thread when its context is destroyed: the context unwinds
// it (its locals are destroyed), and the other thread's late completion is dropped.
TEST(CompletionTarget, AWaitingCoroutineIsUnwoundByItsDestroyedContext) {
    auto io = std::make_unique<asio::io_context>();
    auto local = std::make_shared<int>(1);
    std::weak_ptr<int> watch = local;
    std::function<void(int)> late;
    bool resumed = false;
    asio::co_spawn(
        *io,
        [&late, &resumed, local = std::move(local)]() -> asio::awaitable<void> {
            auto keep = local;
            std::function<void(std::function<void(int)>)> start = [&late](std::function<void(int)> done) { late = std::move(done); };
            (void)co_await parlivo::platform::speech::AwaitCompletion<int>(std::move(start));
            resumed = true;
        },
        asio::detached);
    io->poll();
    ASSERT_TRUE(late) << "the coroutine is waiting";
    EXPECT_FALSE(watch.expired());
    io.reset();
    EXPECT_TRUE(watch.expired()) << "the waiting coroutine was unwound with its context";
    std::thread worker([&late] { late(5); });
    worker.join();
    EXPECT_FALSE(resumed);
}
