#include "core/WakeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the generation is the futex word itself");

std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) {
    return reinterpret_cast<std::uint32_t*>(&word);
}

// steady_clock counts CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET takes its deadline in.
timespec monotonicTime(WakeSignal::Clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    return at;
}

} // namespace

void WakeSignal::sleepUnlocked(std::unique_lock<std::mutex>& lock,
                               const Clock::time_point* deadline) {
    // Both are taken while the mutex is held: a notifier changes the state under the
    // mutex after this, so its raise of the generation comes after the value seen here,
    // and its look at the sleepers after the count raised here.
    const std::uint32_t seen = generation_.load();
    sleepers_.fetch_add(1);
    lock.unlock();
    timespec at{};
    if (deadline)
        at = monotonicTime(*deadline);
    // Returns at once when the generation has moved on since `seen`; an interruption or a
    // spurious return is a wake-up like any other, and the caller looks again.
    ::syscall(SYS_futex, futexWord(generation_), FUTEX_WAIT_BITSET_PRIVATE, seen,
              deadline ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    sleepers_.fetch_sub(1);
    lock.lock();
}

void WakeSignal::notifyAll() {
    generation_.fetch_add(1);
    if (sleepers_.load() > 0)
        ::syscall(SYS_futex, futexWord(generation_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                  0);
}
