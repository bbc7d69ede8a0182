#pragma once
// The core's one event thread. Everything the core tells the front ends, and everything
// the download controller does, runs here, one task at a time, in the order it was
// posted: the session's events reach every observer on this thread, and the controller
// keeps its state here without a lock. Tasks must not block: a task that waits for the
// network or for a front end would hold up every other.
//
// post() and the timers may be used from any thread. invoke() runs a task here and waits
// until it, and every task it posted, has run: a front end's command is carried out, and
// its events told, by the time the call returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class EventLoop final {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    // Names a timer for cancel(); 0 names none.
    using TimerId = std::uint64_t;

    EventLoop();
    // Runs no task after the one it may be running; joins the thread (or, when the loop is
    // destroyed by one of its own tasks, lets the thread end by itself).
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void post(Task task);
    // Runs `task` once `when` has come (at once when it has passed); a timer that is due
    // runs before the tasks still waiting.
    TimerId postAt(Clock::time_point when, Task task);
    TimerId postAfter(std::chrono::microseconds delay, Task task);
    // The timer's task will not run; nothing happens when it has run already.
    void cancel(TimerId timer);

    // Runs `task` on the loop's thread and returns once it and the tasks it posted have
    // run. On the loop's own thread it runs `task` at once.
    void invoke(const Task& task);
    // Returns once every task posted before the call has run, and the tasks those posted.
    void drain();

    bool inLoopThread() const;

private:
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
