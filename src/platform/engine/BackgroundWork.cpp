/*
 * Runs each job on a detached thread and keeps its name in a shared list until the job has ended.
 * Run adds the name before the thread starts, so a WaitAll that follows cannot miss the job. The
 * thread removes its own entry last and wakes the waiters, which check for an empty list.
 */
#include "platform/engine/BackgroundWork.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/engine/Log.h"

namespace parlivo::platform::engine {
namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable ended;
    std::list<std::string> running; // names of the jobs still running
};

// Never destroyed: a job may still end while static objects are destroyed at exit.
Registry& Jobs() {
    static auto* registry = new Registry();
    return *registry;
}

} // namespace

void BackgroundWork::Run(std::string what, std::function<void()> job) {
    auto& jobs = Jobs();
    std::list<std::string>::iterator entry;
    {
        std::lock_guard lock(jobs.mutex);
        entry = jobs.running.insert(jobs.running.end(), std::move(what));
    }
    // The iterator stays valid while other jobs come and go, because a std::list never moves its
    // elements.
    std::thread([&jobs, entry, job = std::move(job)]() mutable {
        try {
            job();
        } catch (const std::exception& e) {
            Log::Error("background job " + *entry + " failed: " + e.what());
        } catch (...) {
            // An exception leaving a thread's function would terminate the program, so both
            // handlers turn it into a log line.
            Log::Error("background job " + *entry + " failed");
        }
        job = nullptr; // what it holds goes before the job counts as ended
        std::lock_guard lock(jobs.mutex);
        jobs.running.erase(entry);
        jobs.ended.notify_all();
    }).detach();
}

bool BackgroundWork::WaitAll(std::chrono::milliseconds limit) {
    auto& jobs = Jobs();
    std::unique_lock lock(jobs.mutex);
    // The predicate is checked before waiting, so with no jobs this returns true at once.
    if (jobs.ended.wait_for(lock, limit, [&] { return jobs.running.empty(); })) return true;
    std::string names;
    for (auto& name : jobs.running) names += (names.empty() ? "" : ", ") + name;
    Log::Warning("still running at shutdown: " + names);
    return false;
}

int BackgroundWork::Running() {
    auto& jobs = Jobs();
    std::lock_guard lock(jobs.mutex);
    return static_cast<int>(jobs.running.size());
}

} // namespace parlivo::platform::engine
