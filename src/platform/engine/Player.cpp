/*
 * Drives a scene from one thread: an io_context runs posted handlers, signals and coroutines, and
 * a steady timer on it calls Frame at the target rate. Frame takes a snapshot of the active
 * components and passes it through the early, start, update and late steps, with hooks between
 * them and timers after Update. Destroy calls made in those steps only mark; the sweep near the
 * end of the frame frees, which keeps the snapshot's pointers valid. Run owns the loop in a
 * program, while StepFrame drives the same Frame by hand. Quit sends its notice at once but posts
 * the teardown.
 */
#include "platform/engine/Player.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "platform/engine/BackgroundWork.h"
#include "platform/engine/Log.h"

namespace parlivo::platform::engine {
namespace {
Player* g_current = nullptr;
}

Player::Player() : Player(Options{}) {}

// The constructing thread becomes the one IsMainThread compares against, and the new player takes
// over as the current one. _manual is a second, non-owning view of the clock that _clock holds; it
// stays null with a real clock.
Player::Player(Options options) : _mainThread(std::this_thread::get_id()), _frameRate(options.frameRate) {
    if (options.manualClock) {
        auto manual = std::make_unique<ManualClock>();
        _manual = manual.get();
        _clock = std::move(manual);
    } else {
        _clock = std::make_unique<RealClock>();
    }
    _tick = std::make_unique<asio::steady_timer>(_io);
    g_current = this;
}

Player::~Player() {
    for (auto& root : _roots) root->MarkDestroyed();
    for (auto& root : _roots) root->SweepDestroyed();
    _roots.clear();
    _hooks.clear();
    _timers.clear();
    _tick.reset();
    // Jobs still ending on their own threads may post completions here: they finish
    // before the io_context goes (what they post is then discarded with it).
    BackgroundWork::WaitAll(std::chrono::seconds(5));
    // Cleared last, so the OnDisable and OnDestroy steps run above can still reach the player. The
    // comparison leaves a player constructed after this one in place.
    if (g_current == this) g_current = nullptr;
}

Player* Player::Current() { return g_current; }

Player& Player::Instance() {
    if (!g_current) {
        Log::Error("no player is running");
        std::abort();
    }
    return *g_current;
}

// Zero or less falls back to 60, because ScheduleTick divides by the rate. A new rate takes effect
// when the next tick is scheduled.
void Player::SetTargetFrameRate(int fps) { _frameRate = fps > 0 ? fps : 60; }

void Player::AdoptRoot(std::unique_ptr<SceneObject> object) { _roots.push_back(std::move(object)); }

// Ownership passes to the caller, which lets SetParent move a root under another object without
// destroying it. Null means the object was not a root.
std::unique_ptr<SceneObject> Player::ReleaseRoot(SceneObject* object) {
    auto it = std::find_if(_roots.begin(), _roots.end(), [object](auto& r) { return r.get() == object; });
    if (it == _roots.end()) return nullptr;
    auto owned = std::move(*it);
    _roots.erase(it);
    return owned;
}

// Searches the roots only, not their children. Marked objects are passed over, so a replacement
// with the same name can be found in the frame that destroyed the old one.
SceneObject* Player::FindObject(const std::string& name) const {
    for (auto& root : _roots) {
        if (root->Name() == name && !root->IsDestroyed()) return root.get();
    }
    return nullptr;
}

int Player::Run() {
    asio::signal_set signals(_io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        Log::Info(signal == SIGINT ? "== interrupt received, quitting" : "== terminate received, quitting");
        Quit(0);
    });
    // Starts the frame clock here, so the first DeltaTime does not include the set-up time between
    // construction and Run.
    _lastFrameClock = _clock->Now();
    ScheduleTick();
    _io.run();
    signals.cancel();
    return _exitCode;
}

void Player::ScheduleTick() {
    if (_quitting) return;
    auto period = std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(1.0 / _frameRate));
    auto now = asio::steady_timer::clock_type::now();
    // Spacing ticks from the previous expiry keeps small delays from adding up. When the loop has
    // fallen behind, the expiry moves up to now, so missed frames are dropped and not run in a
    // burst. With a 20 ms period, an expiry at 100 ms leads to 120 ms, or to 170 ms if it is
    // already 170 ms.
    auto next = _tick->expiry() + period;
    if (next < now) next = now;
    _tick->expires_at(next);
    _tick->async_wait([this](const boost::system::error_code& ec) {
        if (ec || _quitting) return;
        Frame();
        ScheduleTick();
    });
}

void Player::Quit(int exitCode) {
    // The first call decides the exit code; a repeated call, even from an OnApplicationQuit step,
    // does nothing.
    if (_quitting) return;
    _quitting = true;
    _exitCode = exitCode;
    Log::Info("== application quit");
    Broadcast([](Component& c) { c.OnApplicationQuit(); });
    // The scene is torn down after the current handler returns, so a component that asked
    // to quit from its own step is not destroyed under its feet.
    asio::post(_io, [this] {
        for (auto& root : _roots) root->MarkDestroyed();
        for (auto& root : _roots) root->SweepDestroyed();
        _roots.clear();
        _tick->cancel();
        _io.stop();
    });
}

void Player::NotifyPause(bool paused) {
    if (_paused == paused) return;
    _paused = paused;
    Broadcast([paused](Component& c) { c.OnApplicationPause(paused); });
}

void Player::Poll() {
    // An io_context that ran out of work counts as stopped, and poll would then return without
    // running handlers posted since. Restart clears that state.
    if (_io.stopped()) _io.restart();
    _io.poll();
}

// The first Poll delivers completions before the frame looks at them, and the second runs what the
// frame itself posted, including the teardown after a Quit.
void Player::StepFrame(double dt) {
    if (_manual) _manual->Advance(dt);
    Poll();
    if (!_quitting) Frame();
    Poll();
}

// The predicate is tested before each step, so one that already holds returns true without running
// a frame. The limit is measured on the player's clock, which a manual clock moves by dt per step.
bool Player::StepUntil(const std::function<bool()>& done, double limitSeconds, double dt) {
    double end = RealTime() + limitSeconds;
    while (!done()) {
        if (RealTime() >= end) return false;
        StepFrame(dt);
        if (!_manual) std::this_thread::sleep_for(std::chrono::duration<double>(dt));
    }
    return true;
}

void Player::StepFor(double seconds, double dt) {
    // Half a step is taken off so rounding in the summed clock cannot add an extra frame. For 1
    // second in steps of 0.25 the end is 0.875 after the start: the loop runs at 0, 0.25, 0.5 and
    // 0.75, which makes four frames.
    double end = RealTime() + seconds - dt / 2;
    while (RealTime() < end) {
        StepFrame(dt);
        if (!_manual) std::this_thread::sleep_for(std::chrono::duration<double>(dt));
    }
}

void Player::CollectComponents(std::vector<Component*>& out) {
    std::vector<SceneObject*> stack;
    // Pushing in reverse makes the stack yield objects in scene order, parents before children.
    // The stable sort below keeps that order among components with equal ExecutionOrder. Skipping
    // an inactive object skips its whole subtree.
    for (auto it = _roots.rbegin(); it != _roots.rend(); ++it) stack.push_back(it->get());
    while (!stack.empty()) {
        SceneObject* o = stack.back();
        stack.pop_back();
        if (o->IsDestroyed() || !o->ActiveSelf()) continue;
        for (auto& c : o->_components) {
            if (c->IsActiveAndEnabled()) out.push_back(c.get());
        }
        for (auto it = o->_children.rbegin(); it != o->_children.rend(); ++it) stack.push_back(it->get());
    }
    std::stable_sort(out.begin(), out.end(),
                     [](Component* a, Component* b) { return a->ExecutionOrder() < b->ExecutionOrder(); });
}

// A step that throws is logged and the frame goes on.
template <typename Fn>
static void Guarded(const char* step, Fn&& fn) {
    // The line is logged after the catch blocks have ended, so the failure handler runs outside
    // exception handling.
    std::string line;
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        line = std::string(step) + " failed: " + e.what();
    } catch (...) {
        line = std::string(step) + " failed with an unknown exception";
    }
    Log::Error(line);
    if (g_current) g_current->ShowStepFailure(line);
}

void Player::ShowStepFailure(const std::string& line) {
    // _showingFailure stops a handler that itself causes a step failure from being entered again.
    // A line equal to the last one shown is dropped.
    if (!_stepFailure || _showingFailure || line == _lastShownFailure) return;
    _lastShownFailure = line;
    _showingFailure = true;
    try {
        _stepFailure(line);
    } catch (...) {
        Log::Error("the failure handler failed on: " + line);
    }
    _showingFailure = false;
}

void Player::Broadcast(const std::function<void(Component&)>& fn) {
    std::vector<Component*> components;
    CollectComponents(components);
    for (auto* c : components) {
        // Checked again because an earlier component's step may have disabled or destroyed this
        // one since the list was made.
        if (c->IsActiveAndEnabled()) Guarded("notice", [&] { fn(*c); });
    }
}

void Player::RunHooks(FramePhase phase) {
    // Hooks are copied out first, so one may add or remove hooks without disturbing the loop. A
    // hook removed during its own phase still runs this once.
    std::vector<std::function<void()>> hooks;
    for (auto& [id, entry] : _hooks) {
        if (entry.first == phase) hooks.push_back(entry.second);
    }
    for (auto& hook : hooks) Guarded("frame hook", hook);
}

void Player::Frame() {
    // In the background (the page hidden) frames stop unless the app asked to keep running;
    // input, the UI host and other handlers still run, so the resume notice arrives.
    if (_paused && !_runInBackground) return;
    double now = _clock->Now();
    // Frames skipped while paused do not update _lastFrameClock, so the first frame after them
    // gets a delta covering the whole gap.
    _deltaTime = now - _lastFrameClock;
    if (_deltaTime < 0) _deltaTime = 0;
    _lastFrameClock = now;
    _time = now;
    ++_frameCount;

    // One list serves all the steps below. A component added during this frame is not in it and
    // gets its first steps in the next frame.
    std::vector<Component*> components;
    CollectComponents(components);

    RunHooks(FramePhase::EarlyUpdate);
    for (auto* c : components) {
        if (c->IsActiveAndEnabled()) Guarded("EarlyUpdate", [&] { c->EarlyUpdate(); });
    }
    RunHooks(FramePhase::Start);
    for (auto* c : components) {
        if (c->IsActiveAndEnabled() && !c->_started) {
            // Set before the call, so a Start that throws is not tried again; Update and
            // LateUpdate still follow.
            c->_started = true;
            Guarded("Start", [&] { c->Start(); });
        }
    }
    RunHooks(FramePhase::Update);
    for (auto* c : components) {
        if (c->IsActiveAndEnabled() && c->_started) Guarded("Update", [&] { c->Update(); });
    }
    RunTimers();
    RunHooks(FramePhase::Timers);
    RunHooks(FramePhase::LateUpdate);
    for (auto* c : components) {
        if (c->IsActiveAndEnabled() && c->_started) Guarded("LateUpdate", [&] { c->LateUpdate(); });
    }
    // Must stay after the last loop over components, since the sweep frees what those pointers
    // refer to.
    SweepDestroyed();
    RunHooks(FramePhase::Destroy);
    RunHooks(FramePhase::Flush);
}

void Player::SweepDestroyed() {
    if (!_destroyPending) return;
    // Cleared before sweeping, so a Destroy made from an OnDestroy step sets it again and gets
    // another sweep next frame.
    _destroyPending = false;
    for (auto& root : _roots) root->SweepDestroyed();
    std::vector<std::unique_ptr<SceneObject>> dead;
    for (auto it = _roots.begin(); it != _roots.end();) {
        if ((*it)->IsDestroyed()) {
            dead.push_back(std::move(*it));
            it = _roots.erase(it);
        } else {
            ++it;
        }
    }
}

Player::TimerId Player::After(double seconds, std::function<void()> action) {
    TimerId id = _nextTimer++;
    // Counted from the start of the current frame, not from the clock now; a negative delay counts
    // as zero.
    double due = _time + std::max(0.0, seconds);
    _timers.emplace(id, Timer{due, 0.0, std::move(action)});
    _timerQueue.emplace(due, id);
    return id;
}

Player::TimerId Player::Every(double seconds, std::function<void()> action) {
    TimerId id = _nextTimer++;
    // The interval is kept above zero because RunTimers takes a zero interval to mean one-shot.
    double interval = std::max(seconds, 1e-6);
    double due = _time + interval;
    _timers.emplace(id, Timer{due, interval, std::move(action)});
    _timerQueue.emplace(due, id);
    return id;
}

// Leaves the id in _timerQueue; RunTimers finds no timer for it later and skips it.
void Player::Cancel(TimerId id) { _timers.erase(id); }

void Player::RunTimers() {
    // Timers added while running wait for the next frame unless already due.
    std::vector<TimerId> due;
    while (!_timerQueue.empty() && _timerQueue.begin()->first <= _time + 1e-9) {
        due.push_back(_timerQueue.begin()->second);
        _timerQueue.erase(_timerQueue.begin());
    }
    for (TimerId id : due) {
        auto it = _timers.find(id);
        if (it == _timers.end()) continue;
        // The action is copied and the timer rescheduled or erased before the call, so an action
        // may cancel its own id.
        auto action = it->second.action;
        if (it->second.interval > 0) {
            double next = it->second.due + it->second.interval;
            // A late repeating timer runs once and skips the missed turns. Due at 1.0 with
            // interval 0.1 and frame time 1.35, the next turn would be 1.1, already past, so it
            // becomes 1.45.
            if (next <= _time) next = _time + it->second.interval;
            it->second.due = next;
            _timerQueue.emplace(next, id);
        } else {
            _timers.erase(it);
        }
        Guarded("timer", action);
    }
}

asio::awaitable<void> Player::Delay(double seconds) {
    // This timer never expires by itself; the frame timer wakes the coroutine by cancelling it.
    // The resulting error code goes into ec and is ignored, so the wake-up does not throw.
    asio::steady_timer waiter(_io, asio::steady_timer::time_point::max());
    TimerId id = After(seconds, [&waiter] { waiter.cancel(); });
    struct Guard {
        Player* player;
        TimerId id;
        ~Guard() { player->Cancel(id); }
    } guard{this, id};
    boost::system::error_code ec;
    co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void Player::Spawn(asio::awaitable<void> task, std::string what) {
    asio::co_spawn(_io, std::move(task), [this, what = std::move(what)](std::exception_ptr e) {
        if (!e) return;
        std::string line;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            line = what + " failed: " + ex.what();
        } catch (...) {
            line = what + " failed with an unknown exception";
        }
        ReportTaskFailure(line);
    });
}

void Player::ReportTaskFailure(const std::string& line) {
    Log::Error(line);
    // With a handler set, the run goes on even if the handler throws. Without one, the run ends
    // with exit code 1.
    if (_taskFailure) {
        try {
            _taskFailure(line);
        } catch (...) {
            Log::Error("the failure handler failed on: " + line);
        }
        return;
    }
    Quit(1);
}

int Player::AddFrameHook(FramePhase phase, std::function<void()> hook) {
    int id = _nextHook++;
    _hooks.emplace(id, std::make_pair(phase, std::move(hook)));
    return id;
}

void Player::RemoveFrameHook(int id) { _hooks.erase(id); }

} // namespace parlivo::platform::engine
