#pragma once
// A thread's sleep until another changes what it waits for, used like a condition
// variable with the same mutex discipline: the state is changed under the mutex, and
// notifyAll() comes after.
//
// It exists for one cost. A thread woken from a condition variable takes its mutex back
// marked as contended, so its next unlock makes a system call of its own even when
// nobody waits: every hand-over between the core's threads (a file ended, a line to
// print) paid a futex call more than it needs. Here the woken thread takes the mutex the
// ordinary way. notifyAll() makes a system call only while a thread sleeps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class WakeSignal final {
public:
    using Clock = std::chrono::steady_clock;

    // Sleeps, with `lock` let go, until `ready()` holds or `deadline` has come; returns
    // ready(). `lock` is held again on return, and ready() is always asked under it.
    template <typename Predicate>
    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                   Predicate ready) {
        while (!ready()) {
            if (Clock::now() >= deadline)
                return false;
            sleepOnceUntil(lock, deadline);
        }
        return true;
    }

    // Lets go of `lock`, sleeps until a notifyAll() made after this call began, and takes
    // `lock` again. It may also return without one, as a condition variable may: the
    // caller looks at the state again.
    void sleepOnce(std::unique_lock<std::mutex>& lock) { sleepUnlocked(lock, nullptr); }
    // As sleepOnce(), and returns once `deadline` has come.
    void sleepOnceUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        sleepUnlocked(lock, &deadline);
    }

    // Wakes every sleeping thread; called after the state was changed under the mutex.
    void notifyAll();

private:
    void sleepUnlocked(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline);

    // Raised by every notifyAll(): a sleep that began after the value it saw ends at once.
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};
