#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Asio.h"
#include "platform/engine/Clock.h"
#include "platform/engine/SceneObject.h"

namespace parlivo::platform::engine {

// Phases of a frame, in the order they run.
enum class FramePhase {
    EarlyUpdate, // main-thread queue
    Start,       // first-start steps of new components
    Update,      // per-frame steps
    Timers,      // one-shot and repeating timers, coroutine delays
    LateUpdate,  // element schedulers
    Destroy,     // end-of-frame destruction
    Flush,       // the UI host sends the frame's changes
};

// The player: one main thread, one io_context and a frame loop. There is one current
// player per process (tests create their own with a manual clock and step frames by hand).
class Player {
public:
    struct Options {
        bool manualClock = false; // tests: time only moves through StepFrame/Advance
        int frameRate = 60;
    };

    Player();
    explicit Player(Options options);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // The current player; null when none exists.
    static Player* Current();
    static Player& Instance(); // the current player; aborts with a log line when none exists

    asio::io_context& Io() { return _io; }
    asio::any_io_executor Executor() { return _io.get_executor(); }
    bool IsMainThread() const { return std::this_thread::get_id() == _mainThread; }

    // Frame time: seconds since the player started, at the start of the current frame.
    double Time() const { return _time; }
    double DeltaTime() const { return _deltaTime; }
    // Real time since the player started, read from the clock now.
    double RealTime() const { return _clock->Now(); }
    std::uint64_t FrameCount() const { return _frameCount; }
    ManualClock* Manual() const { return _manual; }

    int TargetFrameRate() const { return _frameRate; }
    void SetTargetFrameRate(int fps);
    // Whether frames keep running while the application is paused (in the background).
    bool RunInBackground() const { return _runInBackground; }
    void SetRunInBackground(bool on) { _runInBackground = on; }
    bool IsPaused() const { return _paused; }

    // Runs the frame loop until Quit; SIGINT and SIGTERM become the quit notice.
    // Returns the exit code passed to Quit.
    int Run();
    // Sends the quit notice to every component, destroys the scene and ends Run.
    void Quit(int exitCode = 0);
    bool IsQuitting() const { return _quitting; }

    // Application pause/resume notice (page hidden/visible, or a test).
    void NotifyPause(bool paused);

    // Tests: advance the manual clock by dt, run what is ready on the io_context, then
    // run one frame. With a real clock it runs one frame at the current time.
    void StepFrame(double dt = 1.0 / 60.0);
    // Tests: step frames of dt until the predicate holds or the time limit passes.
    bool StepUntil(const std::function<bool()>& done, double limitSeconds, double dt = 1.0 / 60.0);
    void StepFor(double seconds, double dt = 1.0 / 60.0);
    // Runs ready io_context handlers without running a frame.
    void Poll();

    // Timers run in the Timers phase against frame time; ids are never reused.
    using TimerId = std::uint64_t;
    TimerId After(double seconds, std::function<void()> action);
    TimerId Every(double seconds, std::function<void()> action);
    void Cancel(TimerId id);

    // Coroutine delay measured in frame time (resumes on the main thread).
    asio::awaitable<void> Delay(double seconds);
    // Starts a coroutine on the main thread. An exception that escapes it goes to the task
    // failure handler as one line ("<what> failed: <reason>").
    // A coroutine lambda keeps its captures in the lambda object: keep that object alive
    // (or use a function whose parameters are copied into the frame).
    void Spawn(asio::awaitable<void> task, std::string what = "task");

    // By default a task failure is logged and ends the run with exit code 1 (nothing waits
    // for ever on a task that is gone). A program may show the line and go on instead.
    using TaskFailureHandler = std::function<void(const std::string& line)>;
    void SetTaskFailureHandler(TaskFailureHandler handler) { _taskFailure = std::move(handler); }
    void ReportTaskFailure(const std::string& line);
    // A frame step that throws is logged and the frame goes on; a program may also show it
    // (once per distinct line: a step failing every frame is not shown sixty times a second).
    void SetStepFailureHandler(TaskFailureHandler handler) { _stepFailure = std::move(handler); }
    void ShowStepFailure(const std::string& line);

    // Frame hooks for platform services (UI host, schedulers).
    int AddFrameHook(FramePhase phase, std::function<void()> hook);
    void RemoveFrameHook(int id);

    // Root objects of the scene.
    const std::vector<std::unique_ptr<SceneObject>>& Roots() const { return _roots; }
    SceneObject* FindObject(const std::string& name) const;

private:
    friend class SceneObject;
    friend class Component;

    void Frame();
    void ScheduleTick();
    void CollectComponents(std::vector<Component*>& out);
    void RunTimers();
    void SweepDestroyed();
    void RunHooks(FramePhase phase);
    void Broadcast(const std::function<void(Component&)>& fn);
    void AdoptRoot(std::unique_ptr<SceneObject> object);
    std::unique_ptr<SceneObject> ReleaseRoot(SceneObject* object);

    struct Timer {
        double due;
        double interval; // 0 for one-shot
        std::function<void()> action;
    };

    asio::io_context _io;
    std::unique_ptr<Clock> _clock;
    ManualClock* _manual = nullptr;
    std::thread::id _mainThread;
    int _frameRate = 60;
    bool _runInBackground = true;
    bool _paused = false;
    bool _quitting = false;
    bool _destroyPending = false;
    int _exitCode = 0;
    double _time = 0;
    double _deltaTime = 0;
    double _lastFrameClock = 0;
    std::uint64_t _frameCount = 0;
    std::unique_ptr<asio::steady_timer> _tick;
    std::vector<std::unique_ptr<SceneObject>> _roots;
    std::multimap<double, TimerId> _timerQueue;
    std::map<TimerId, Timer> _timers;
    TimerId _nextTimer = 1;
    int _nextHook = 1;
    std::map<int, std::pair<FramePhase, std::function<void()>>> _hooks;
    TaskFailureHandler _taskFailure;
    TaskFailureHandler _stepFailure;
    std::string _lastShownFailure;
    bool _showingFailure = false;
};

} // namespace parlivo::platform::engine
