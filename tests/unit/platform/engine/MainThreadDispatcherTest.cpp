/*
 * Exercises the queue through which any thread hands closures to the main thread. Enqueue numbers
 * an action and stores it, and StepFrame runs the stored actions in that order, including those
 * queued by actions during the same step. Each test makes its player before it asks for the
 * dispatcher, and expects ids to start at 0. Two tests also run a watchdog, because a queue that
 * holds its lock while running an action could hang.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/engine/MainThreadDispatcher.h"
#include "support/TestSupport.h"

using parlivo::platform::engine::MainThreadDispatcher;
using parlivo::test::LogCapture;
using parlivo::test::PlayerFixture;

namespace {

// Ends the process with a message when the test has not finished in time: a hung
// queue would otherwise stall the whole suite until CTest's limit.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : _thread([this, limit] {
              std::unique_lock lock(_mutex);
              // The predicate covers a test that ends before this thread starts waiting: the flag
              // is already set and the wait returns at once.
              if (!_done.wait_for(lock, limit, [this] { return _finished; })) {
                  std::fprintf(stderr, "watchdog: the main-thread queue hung\n");
                  std::fflush(stderr);
                  // Leaves without running destructors or exit handlers, which could block on the
                  // same hung queue.
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // waiter's check and its sleep. The join is needed because destroying a joinable
            // thread ends the process.
            std::lock_guard lock(_mutex);
            _finished = true;
        }
        _done.notify_all();
        _thread.join();
    }

private:
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    // Declared last so that the mutex, condition and flag it uses are constructed before the
    // thread starts.
    std::thread _thread;
};

} // namespace

TEST(MainThreadDispatcher, AnActionMayQueueActionsWhileAnotherThreadQueuesToo) {
    Watchdog watchdog(std::chrono::seconds(20));
    PlayerFixture f;
    auto& dispatcher = MainThreadDispatcher::Instance();
    std::mutex m;
    // The value tells where an action came from: -1 the other thread, 0 to 49 the loop, 1000 and
    // up those queued by these, 2000 and up the third level.
    std::vector<int> ran;
    auto record = [&](int v) {
        std::lock_guard lock(m);
        ran.push_back(v);
    };
    std::atomic<bool> producing{true};
    std::atomic<int> fromThread{0};
    // The other thread keeps queueing while the main thread runs actions that queue.
    std::thread producer([&] {
        while (producing) {
            dispatcher.Enqueue([&] { record(-1); });
            ++fromThread;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 50; ++i) {
        // The index is copied at each level, because the loop variable and the enclosing closure
        // may be gone when the inner action runs.
        dispatcher.Enqueue([&, i] {
            record(i);
            // Queued from inside an action, on the main thread.
            dispatcher.Enqueue([&, i] {
                record(1000 + i);
                dispatcher.Enqueue([&, i] { record(2000 + i); });
            });
        });
    }
    for (int frame = 0; frame < 5; ++frame) f.Player().StepFrame();
    producing = false;
    producer.join();
    // One more frame after the join runs whatever the producer queued after the last frame of the
    // loop.
    f.Player().StepFrame();

    std::vector<int> outer, nested, nested2;
    for (int v : ran) {
        if (v >= 2000) nested2.push_back(v - 2000);
        else if (v >= 1000) nested.push_back(v - 1000);
        else if (v >= 0) outer.push_back(v);
    }
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(outer, expected);
    EXPECT_EQ(nested, expected) << "actions queued from actions run, in the order they were queued";
    EXPECT_EQ(nested2, expected);
    // The main thread accounts for 150 entries, three levels of 50; the rest must match the
    // producer's count.
    EXPECT_EQ(static_cast<int>(ran.size()) - 150, fromThread.load()) << "every action of the other thread ran";
    // Each action runs after the one that queued it.
    auto pos = [&](int v) { return std::find(ran.begin(), ran.end(), v) - ran.begin(); };
    for (int i = 0; i < 50; ++i) {
        EXPECT_LT(pos(i), pos(1000 + i));
        EXPECT_LT(pos(1000 + i), pos(2000 + i));
    }
}

TEST(MainThreadDispatcher, AnActionQueuedFromAnActionRunsInTheSameStep) {
    Watchdog watchdog(std::chrono::seconds(20));
    PlayerFixture f;
    auto& dispatcher = MainThreadDispatcher::Instance();
    std::vector<int> ran;
    dispatcher.Enqueue([&] {
        ran.push_back(1);
        dispatcher.Enqueue([&] { ran.push_back(3); });
    });
    dispatcher.Enqueue([&] { ran.push_back(2); });
    f.Player().StepFrame();
    // The nested action joins the end of the queue, behind the second one, so 3 comes last. The
    // three ids run from 0 to 2.
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dispatcher.LastActionId(), 2);
}

TEST(MainThreadDispatcher, ActionsFromTwoThreadsRunInQueueOrderOnTheMainThread) {
    PlayerFixture f;
    auto& dispatcher = MainThreadDispatcher::Instance();
    EXPECT_EQ(&MainThreadDispatcher::Instance(), &dispatcher);
    std::mutex m;
    std::vector<int> queued, ran;
    std::atomic<bool> offMain{false};
    auto producer = [&](int base) {
        for (int i = 0; i < 200; ++i) {
            // Without the lock around both steps, the other thread could enqueue between them and
            // the recorded order would differ from the real one.
            std::lock_guard lock(m); // the order of entering the queue is recorded with it
            queued.push_back(base + i);
            dispatcher.Enqueue([&, v = base + i] {
                if (!f.Player().IsMainThread()) offMain = true;
                // Needs no lock, since actions run on the main thread and both producers have been
                // joined by then.
                ran.push_back(v);
            });
        }
    };
    std::thread a(producer, 0), b(producer, 1000);
    a.join();
    b.join();
    EXPECT_TRUE(ran.empty()) << "nothing runs before the next frame";
    f.Player().StepFrame();
    EXPECT_EQ(ran, queued);
    EXPECT_FALSE(offMain);
    // Two producers of 200 actions each use the ids 0 to 399.
    EXPECT_EQ(dispatcher.LastActionId(), 399);
}

TEST(MainThreadDispatcher, AThrowingActionEndsTheFrameAndTheRestRunNextFrame) {
    LogCapture log;
    PlayerFixture f;
    auto& dispatcher = MainThreadDispatcher::Instance();
    std::vector<int> ran;
    dispatcher.Enqueue([&] { ran.push_back(1); });
    dispatcher.Enqueue([] { throw std::runtime_error("boom"); });
    dispatcher.Enqueue([&] { ran.push_back(3); });
    f.Player().StepFrame();
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_TRUE(log.Has("boom"));
    f.Player().StepFrame();
    // The throwing action is taken off the queue and not tried again, while the action behind it
    // keeps its place for the next frame.
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    dispatcher.Enqueue([] {}); // the lock was released by the exception
    f.Player().StepFrame();
}

TEST(MainThreadDispatcher, DebugLineRepeatsWhenIdsAreNotConsecutive) {
    LogCapture log;
    PlayerFixture f;
    auto& dispatcher = MainThreadDispatcher::Instance();
    dispatcher.Enqueue([] {});
    dispatcher.Enqueue([] {});
    f.Player().StepFrame();
    // The first id is 0 while the last run id starts at 0, so the first line is doubled.
    EXPECT_EQ(log.Count("MainThreadDispatcher run id 0 last id 0"), 2);
    // Id 1 directly follows 0, so its line appears once.
    EXPECT_EQ(log.Count("MainThreadDispatcher run id 1 last id 0"), 1);
    // The Enqueue line shows the counter after it has moved on: the second action runs as id 1 but
    // is logged here as 2.
    EXPECT_EQ(log.Count("MainThreadDispatcher Enqueue id 2"), 1);
}
