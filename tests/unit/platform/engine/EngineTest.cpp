/*
 * Checks what components, timers and coroutines can rely on from the player, mostly by stepping
 * its frames by hand and comparing the recorded calls with an exact list. Awake and OnEnable come
 * when a component becomes active, while Start, Update, timers and resumed coroutines come with
 * the frames. Failures in tasks and frame steps go to a handler if one is set; a failed task
 * without one ends the run. The last tests cover events and log sinks, which need no player.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/engine/Event.h"
#include "platform/engine/Log.h"
#include "support/TestSupport.h"

using namespace parlivo::platform::engine;
using parlivo::test::PlayerFixture;

namespace {

// Appends a word for each callback to a list it does not own, so one comparison checks both which
// callbacks came and in what order. The second constructor argument becomes its execution order.
struct Recorder : Component {
    std::vector<std::string>* calls;
    int order = 0;
    explicit Recorder(std::vector<std::string>* c, int o = 0) : calls(c), order(o) {}
    int ExecutionOrder() const override { return order; }
    void Awake() override { calls->push_back("awake"); }
    void OnEnable() override { calls->push_back("enable"); }
    void OnDisable() override { calls->push_back("disable"); }
    void Start() override { calls->push_back("start"); }
    void Update() override { calls->push_back("update"); }
    void OnDestroy() override { calls->push_back("destroy"); }
    void OnApplicationPause(bool p) override { calls->push_back(p ? "pause" : "resume"); }
    void OnApplicationQuit() override { calls->push_back("quit"); }
};

} // namespace

TEST(Engine, LifecycleRunsInOrderAndDestroysAtEndOfFrame) {
    std::vector<std::string> calls; // outlives the player, which notifies at teardown
    PlayerFixture f;
    auto* o = SceneObject::Create("obj");
    auto& c = o->AddComponent<Recorder>(&calls);
    // Both callbacks run inside AddComponent, before any frame. Start waits for the first frame,
    // where it precedes the first Update, and is not repeated in the second.
    EXPECT_EQ(calls, (std::vector<std::string>{"awake", "enable"}));
    f.Player().StepFrame();
    f.Player().StepFrame();
    EXPECT_EQ(calls, (std::vector<std::string>{"awake", "enable", "start", "update", "update"}));

    calls.clear();
    c.SetEnabled(false);
    f.Player().StepFrame();
    c.SetEnabled(true);
    // The frame stepped while disabled adds no update, and enable is reported without waiting for
    // another frame.
    EXPECT_EQ(calls, (std::vector<std::string>{"disable", "enable"}));

    calls.clear();
    SceneObject::Destroy(o);
    EXPECT_EQ(calls, (std::vector<std::string>{"disable"}));
    EXPECT_EQ(calls.size(), 1u) << "OnDestroy waits for the end of the frame";
    // The object stays among the roots until the frame ends, so pointers to it still hold until
    // then. That last frame gives it no update.
    EXPECT_EQ(f.Player().Roots().size(), 1u);
    f.Player().StepFrame();
    EXPECT_EQ(calls, (std::vector<std::string>{"disable", "destroy"}));
    EXPECT_TRUE(f.Player().Roots().empty());
}

TEST(Engine, InactiveParentHoldsBackChildren) {
    std::vector<std::string> calls; // outlives the player, which notifies at teardown
    PlayerFixture f;
    auto* parent = SceneObject::Create("parent");
    parent->SetActive(false);
    auto* child = SceneObject::Create("child", parent);
    child->AddComponent<Recorder>(&calls);
    f.Player().StepFrame();
    // Even Awake is held back under an inactive parent; once the parent is active the child goes
    // through the usual sequence from its beginning.
    EXPECT_TRUE(calls.empty());
    parent->SetActive(true);
    f.Player().StepFrame();
    EXPECT_EQ(calls, (std::vector<std::string>{"awake", "enable", "start", "update"}));
}

TEST(Engine, ExecutionOrderAndNotices) {
    std::vector<std::string> a, b;
    PlayerFixture f;
    auto* o = SceneObject::Create("obj");
    o->AddComponent<Recorder>(&a, 5);
    o->AddComponent<Recorder>(&b, -5);
    f.Player().StepFrame();
    f.Player().NotifyPause(true);
    f.Player().NotifyPause(true); // a repeated notice is not sent twice
    f.Player().NotifyPause(false);
    EXPECT_EQ(a, (std::vector<std::string>{"awake", "enable", "start", "update", "pause", "resume"}));
    // After Quit and Poll the components have been told of the quit and torn down, destroy being
    // the last call.
    f.Player().Quit();
    f.Player().Poll();
    EXPECT_EQ(a.back(), "destroy");
    EXPECT_NE(std::find(a.begin(), a.end(), "quit"), a.end());
}

TEST(Engine, FramesStopInTheBackgroundUnlessRunInBackground) {
    std::vector<std::string> calls;
    PlayerFixture f;
    auto& p = f.Player();
    SceneObject::Create("obj")->AddComponent<Recorder>(&calls);
    int timer = 0;
    p.Every(1.0 / 60.0, [&] { ++timer; });
    p.StepFrame();
    // Drops the calls of the first frame, so the lists below hold just what the pause brings.
    calls.clear();

    p.SetRunInBackground(false);
    p.NotifyPause(true);
    auto frames = p.FrameCount();
    p.StepFor(0.5);
    EXPECT_EQ(p.FrameCount(), frames) << "no frame runs in the background";
    EXPECT_EQ(calls, std::vector<std::string>{"pause"});
    // Taken while already paused: timers run on frame time, so with no frames the count must stand
    // still.
    int timerWhilePaused = timer;
    p.StepFor(0.5);
    EXPECT_EQ(timer, timerWhilePaused);
    p.NotifyPause(false);
    p.StepFrame();
    // Just one update follows the resume: the second that passed in the background is not made up.
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "resume", "update"}));

    calls.clear();
    p.SetRunInBackground(true);
    p.NotifyPause(true);
    p.StepFrame();
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "update"})) << "asked to run in the background, it does";
}

TEST(Engine, TimersFollowFrameTime) {
    PlayerFixture f;
    auto& p = f.Player();
    int once = 0, repeat = 0, cancelled = 0;
    p.After(1.0, [&] { ++once; });
    auto id = p.After(0.5, [&] { ++cancelled; });
    p.Every(0.25, [&] { ++repeat; });
    p.Cancel(id);
    // At 0.95 s the repeating timer has fired at 0.25, 0.5 and 0.75. The next step reaches 1.05 s,
    // which adds its fourth call and the single one due at 1.0.
    p.StepFor(0.95);
    EXPECT_EQ(once, 0);
    EXPECT_EQ(repeat, 3);
    p.StepFor(0.1);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeat, 4);
    EXPECT_EQ(cancelled, 0);
}

TEST(Engine, CoroutinesResumeOnTheMainThreadAfterTheirDelay) {
    PlayerFixture f;
    auto& p = f.Player();
    std::vector<double> times;
    bool onMain = false;
    // A named lambda: a coroutine lambda's captures live in the lambda object, not the frame.
    auto task = [&]() -> asio::awaitable<void> {
        times.push_back(p.Time());
        co_await p.Delay(2.0);
        times.push_back(p.Time());
        onMain = p.IsMainThread();
    };
    p.Spawn(task());
    p.StepFor(1.9);
    EXPECT_EQ(times.size(), 1u);
    p.StepFor(0.2);
    ASSERT_EQ(times.size(), 2u);
    // A coroutine resumes on a frame, which may fall slightly after the two seconds, hence the
    // tolerance.
    EXPECT_NEAR(times[1] - times[0], 2.0, 1.0 / 30);
    EXPECT_TRUE(onMain);
}

TEST(Engine, AFailedTaskEndsTheRunWithStatusOneUnlessTheProgramShowsIt) {
    // Nothing may wait for ever on a task that is gone: the run ends with its reason.
    {
        Player p; // a real clock: Run drives the frames
        parlivo::test::LogCapture log;
        auto task = [&]() -> asio::awaitable<void> {
            // The delay makes the task fail while Run is already driving frames, rather than
            // before it starts.
            co_await p.Delay(0.1);
            throw std::runtime_error("TranslationRecord is damaged");
        };
        p.Spawn(task(), "session");
        p.After(30, [&] { p.Quit(99); }); // watchdog: a run that goes on ends with 99
        EXPECT_EQ(p.Run(), 1);
        EXPECT_EQ(log.Count("session failed: TranslationRecord is damaged"), 1);
    }
    // A program that shows the failure (the app) goes on running.
    {
        PlayerFixture f;
        auto& p = f.Player();
        std::vector<std::string> shown;
        p.SetTaskFailureHandler([&](const std::string& line) { shown.push_back(line); });
        p.SetStepFailureHandler([&](const std::string& line) { shown.push_back(line); });
        // The co_return is not reached, but it makes this lambda a coroutine. Without it the
        // exception would leave the call to task() itself and never pass through Spawn.
        auto task = []() -> asio::awaitable<void> {
            throw std::logic_error("boom");
            co_return;
        };
        p.Spawn(task(), "screen");
        p.StepFor(0.5);
        EXPECT_EQ(shown, std::vector<std::string>{"screen failed: boom"});
        EXPECT_FALSE(p.IsQuitting());
        // A frame step that throws every frame is shown once; the frames go on.
        struct Failing : Component {
            int updates = 0;
            void Update() override {
                ++updates;
                throw std::runtime_error("no data");
            }
        };
        auto& failing = SceneObject::Create("failing")->AddComponent<Failing>();
        p.StepFor(0.5);
        // More than 20 updates in half a second show that the frames went on after the first
        // exception, though the handler received its line once.
        EXPECT_GT(failing.updates, 20);
        EXPECT_EQ(shown, (std::vector<std::string>{"screen failed: boom", "Update failed: no data"}));
    }
}

TEST(Engine, ClosuresPostedFromOtherThreadsRunOnTheMainThread) {
    PlayerFixture f;
    auto& p = f.Player();
    std::thread::id ranOn;
    std::thread worker([&] { asio::post(p.Executor(), [&] { ranOn = std::this_thread::get_id(); }); });
    // Joining first guarantees that the closure is queued before the frame that must run it.
    worker.join();
    p.StepFrame();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Engine, EventWithoutSubscribersIsNotRaisedAndRemoveWorks) {
    parlivo::platform::Event<int> e;
    EXPECT_FALSE(e.HasSubscribers());
    e.Invoke(1);
    int sum = 0;
    int id = e.Add([&](int v) { sum += v; });
    e.Add([&](int v) { sum += 10 * v; });
    e.Invoke(2);
    e.Remove(id);
    e.Invoke(1);
    // Invoke(2) reaches both subscribers and adds 2 and 20; after the removal Invoke(1) reaches
    // only the second and adds 10.
    EXPECT_EQ(sum, 2 + 20 + 10);
}

// A log sink's owner may go as soon as RemoveSink returns (a test's log capture at the end
// of its scope), while another thread is still writing a line through it.
TEST(LogSinks, RemoveSinkWaitsForALineStillBeingWrittenThroughIt) {
    using parlivo::platform::Log;
    // These flags order the two threads: removal starts only once the sink is inside its callback,
    // and the callback looks after its sleep whether RemoveSink has already returned.
    std::atomic<bool> entered{false}, removeReturned{false}, sawReturnedInside{false};
    int sink = Log::AddSink([&](parlivo::platform::LogLevel, std::string_view line) {
        // A sink receives other log lines too, so it reacts to its own line alone.
        if (line != "slow sink line") return;
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (removeReturned) sawReturnedInside = true;
    });
    std::thread writer([] { Log::Info("slow sink line"); });
    while (!entered) std::this_thread::yield();
    Log::RemoveSink(sink);
    removeReturned = true;
    writer.join();
    EXPECT_FALSE(sawReturnedInside) << "RemoveSink returned while the sink was still running";
    // And a sink may log from inside itself without hanging.
    int echo = 0;
    int inner = Log::AddSink([&](parlivo::platform::LogLevel, std::string_view line) {
        // Only the outer line triggers another log call; without this test a sink that saw its own
        // inner line would log without end.
        if (line == "outer line") {
            ++echo;
            Log::Info("inner line");
        }
    });
    Log::Info("outer line");
    Log::RemoveSink(inner);
    EXPECT_EQ(echo, 1);
}
