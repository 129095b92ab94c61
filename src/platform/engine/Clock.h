#pragma once
#include <atomic>
#include <chrono>

namespace parlivo::platform::engine {

// The player's source of real time, in seconds. The real clock follows the steady clock;
// tests use a manual clock and advance it by hand, so every timed behaviour is exact.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double Now() const = 0;
};

class RealClock final : public Clock {
public:
    RealClock() : _start(std::chrono::steady_clock::now()) {}
    double Now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    }

private:
    std::chrono::steady_clock::time_point _start;
};

class ManualClock final : public Clock {
public:
    double Now() const override { return _now.load(); }
    void Advance(double seconds) { _now.store(_now.load() + seconds); }
    void Set(double seconds) { _now.store(seconds); }

private:
    std::atomic<double> _now{0.0};
};

} // namespace parlivo::platform::engine
