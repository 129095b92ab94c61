/*
 * Runs posted jobs in order on one worker thread, started by the first Post; a mutex guards the
 * queue, the stop flag and the thread's start.
 */
#include "AnswerThread.h"

#include <exception>

#include "HostConfig.h"

namespace parlivo::hostplugin {

AnswerThread& AnswerThread::Instance() {
    static AnswerThread instance;
    return instance;
}

AnswerThread::~AnswerThread() {
    {
        std::lock_guard lock(_mutex);
        // Set under the lock so that the worker can't miss it between testing its condition and
        // going to sleep.
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void AnswerThread::Post(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return;
        _jobs.push_back(std::move(job));
        if (!_thread.joinable()) _thread = std::thread([this] { Run(); });
    }
    _wake.notify_one();
}

void AnswerThread::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stopping || !_jobs.empty(); });
            if (_stopping) return; // answers pending at unload are dropped
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        try {
            // Runs without the lock, so a job may call Post itself.
            job();
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the whole process.
            Warn(std::string("answer failed: ") + e.what());
        }
    }
}

} // namespace parlivo::hostplugin
