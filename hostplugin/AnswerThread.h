#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace parlivo::hostplugin {

// The plugin's own thread: answers are built and delivered here, never on the caller's
// thread, as a phone's host code answers from its own threads. Jobs run in order.
class AnswerThread {
public:
    static AnswerThread& Instance();
    ~AnswerThread();

    void Post(std::function<void()> job);

private:
    AnswerThread() = default;
    void Run();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    std::thread _thread;
    bool _stopping = false;
};

} // namespace parlivo::hostplugin
