#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace parlivo::platform::engine {

// Jobs that run to their end on a thread of their own, such as a recognition session
// shutting its engine down while nobody waits for it. Unlike a detached thread, they are
// counted: the player waits for them before its io_context goes, so none of them is
// still posting completions or running while the program tears itself down.
class BackgroundWork {
public:
    // Starts job on a new thread. what names it in the log if it outlives the wait.
    static void Run(std::string what, std::function<void()> job);

    // Waits until every job has ended or limit passed; false (with a warning naming what
    // is still running) when some are left.
    static bool WaitAll(std::chrono::milliseconds limit);

    static int Running();
};

} // namespace parlivo::platform::engine
