/*
 * Stands in for a speech service: a recognizer whose events a test raises itself, and a registry
 * of the recognizers built through it. An event call packs its work into a closure, OnEngine
 * queues it, and Run takes it off on the worker thread while the caller waits. Begin has to come
 * first and End last, since outside that span an event is dropped. The registry holds weak
 * pointers behind its own mutex, so it does not keep a recognizer alive.
 */
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/speech/SpeechEngine.h"

namespace parlivo::test {

// A speech engine the test drives by hand: every event is raised on the recognizer's own
// worker thread, and each call returns once the handlers have run there.
class TestRecognizer final : public platform::speech::TranslationRecognizer {
public:
    TestRecognizer(platform::speech::RecognitionSettings settings, std::shared_ptr<platform::speech::PushAudioInputStream> stream)
        : TranslationRecognizer(std::move(settings), std::move(stream)) {}
    // Done here rather than left to the base: in the base destructor the End override is out of
    // reach, and destroying a thread that is still joinable ends the process.
    ~TestRecognizer() override { Shutdown(); }

    void Partial(const std::string& text, std::uint64_t offset, platform::speech::TranslationList translations = {},
                 std::uint64_t duration = 0) {
        Raise(platform::speech::ResultReason::TranslatingSpeech, text, offset, std::move(translations), duration);
    }
    void Final(const std::string& text, std::uint64_t offset, platform::speech::TranslationList translations = {},
               std::uint64_t duration = 0) {
        Raise(platform::speech::ResultReason::TranslatedSpeech, text, offset, std::move(translations), duration);
    }
    void NoMatch(std::uint64_t offset) { Raise(platform::speech::ResultReason::NoMatch, "", offset, {}); }
    void Error(const std::string& details) {
        OnEngine([this, details] {
            RaiseCanceled(platform::speech::CancellationReason::Error, platform::speech::CancellationErrorCode::ConnectionFailure, details);
        });
    }
    void EndOfStream() {
        OnEngine([this] {
            RaiseCanceled(platform::speech::CancellationReason::EndOfStream, platform::speech::CancellationErrorCode::NoError, "");
        });
    }
    bool Started() const { return _started; }
    bool Ended() const { return _ended; }

protected:
    void Begin() override {
        _started = true;
        // The thread must exist before the session event is queued, because OnEngine drops actions
        // while there is nothing to join.
        _thread = std::thread([this] { Run(); });
        OnEngine([this] { RaiseSessionStarted(); });
    }
    void End() override {
        {
            std::lock_guard lock(_mutex);
            // Set under the mutex so the worker cannot miss it between testing its wait condition
            // and going to sleep.
            _quit = true;
        }
        _ready.notify_all();
        // Waits for queued actions to finish, so End must not run on the worker itself. The
        // joinable test lets a second call pass.
        if (_thread.joinable()) _thread.join();
        _ended = true;
    }

private:
    void Raise(platform::speech::ResultReason reason, const std::string& text, std::uint64_t offset,
               platform::speech::TranslationList translations, std::uint64_t duration = 0) {
        OnEngine([=, this] {
            platform::speech::TranslationRecognitionResult result;
            result.Reason = reason;
            result.Text = text;
            result.OffsetInTicks = offset;
            result.DurationInTicks = duration;
            result.Translations = translations;
            if (reason == platform::speech::ResultReason::TranslatingSpeech) {
                RaiseRecognizing(result);
            } else {
                RaiseRecognized(result);
            }
        });
    }

    void OnEngine(std::function<void()> action) {
        // std::function needs a copyable callable and a promise can only be moved, so the closure
        // holds it through a shared pointer.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        {
            std::lock_guard lock(_mutex);
            // Checked under the lock that guards the queue: an action is either refused here or
            // queued in time for Run to drain it. Without this return the wait below would never
            // end.
            if (_quit || !_thread.joinable()) return;
            _queue.push_back([action, done] {
                action();
                done->set_value();
            });
        }
        _ready.notify_all();
        // Handlers must not raise events themselves: the worker would wait here for an action it
        // alone can run.
        future.wait();
    }

    void Run() {
        for (;;) {
            std::function<void()> action;
            {
                std::unique_lock lock(_mutex);
                _ready.wait(lock, [this] { return _quit || !_queue.empty(); });
                // Awake with nothing queued means quit is set. Actions still queued at that point
                // run first, so their callers are released.
                if (_queue.empty()) return;
                action = std::move(_queue.front());
                _queue.pop_front();
            }
            action();
        }
    }

    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _queue;
    std::thread _thread;
    bool _quit = false;
    std::atomic<bool> _started{false};
    std::atomic<bool> _ended{false};
};

// Registers the engine "test" and keeps every recognizer it creates, in order.
class TestEngine {
public:
    static void Register() {
        platform::speech::SpeechEngines::Register(
            "test", platform::speech::SpeechEngineFactory{
                        [](platform::speech::RecognitionSettings settings, std::shared_ptr<platform::speech::PushAudioInputStream> stream) {
                            auto r = std::make_shared<TestRecognizer>(std::move(settings), std::move(stream));
                            std::lock_guard lock(Mutex());
                            Created().push_back(r);
                            return std::shared_ptr<platform::speech::TranslationRecognizer>(r);
                        },
                        nullptr});
    }
    // Skips recognizers already released, so it can be shorter than Count: with three created and
    // one gone, this gives two and Count three.
    static std::vector<std::shared_ptr<TestRecognizer>> All() {
        std::lock_guard lock(Mutex());
        std::vector<std::shared_ptr<TestRecognizer>> out;
        for (auto& w : Created()) {
            if (auto r = w.lock()) out.push_back(r);
        }
        return out;
    }
    static std::size_t Count() {
        std::lock_guard lock(Mutex());
        return Created().size();
    }
    static std::shared_ptr<TestRecognizer> Latest() {
        std::lock_guard lock(Mutex());
        // Null when none was created, and also when the newest is gone; it does not fall back to
        // an older one.
        return Created().empty() ? nullptr : Created().back().lock();
    }
    static void Clear() {
        std::lock_guard lock(Mutex());
        Created().clear();
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::weak_ptr<TestRecognizer>>& Created() {
        static std::vector<std::weak_ptr<TestRecognizer>> list;
        return list;
    }
};

} // namespace parlivo::test
