// The core's thread wake-up: no change made under the mutex is slept through, and a
// deadline ends the wait.

#include "core/WakeSignal.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Two threads hand a turn back and forth many times; a change whose wake-up was lost
// leaves both asleep, and the test ends at its deadline instead of the last turn.
TEST(WakeSignal, NoTurnOfAPingPongIsSleptThrough) {
    constexpr int turns = 20000;
    std::mutex mutex;
    WakeSignal signal;
    int turn = 0; // even: the first thread's, odd: the second's
    const auto deadline = WakeSignal::Clock::now() + 60s;
    auto play = [&](int parity) {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (!signal.waitUntil(lock, deadline,
                                      [&] { return turn >= turns || turn % 2 == parity; }))
                    return false;
                if (turn >= turns)
                    return true;
                ++turn;
            }
            signal.notifyAll();
        }
    };
    auto second = std::async(std::launch::async, play, 1);
    const bool firstEnded = play(0);
    EXPECT_TRUE(firstEnded);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(turn, turns);
}

TEST(WakeSignal, AWaitEndsAtItsDeadlineWhenNothingChanges) {
    std::mutex mutex;
    WakeSignal signal;
    std::unique_lock lock(mutex);
    const auto start = WakeSignal::Clock::now();
    EXPECT_FALSE(signal.waitUntil(lock, start + 30ms, [] { return false; }));
    EXPECT_GE(WakeSignal::Clock::now() - start, 30ms);
    EXPECT_TRUE(lock.owns_lock());
    // A state that holds already is not waited for, whatever the deadline.
    EXPECT_TRUE(signal.waitUntil(lock, start, [] { return true; }));
}

// Several sleepers, all woken by one notifyAll() long before their deadline; each takes
// the mutex back on its way.
TEST(WakeSignal, OneNotificationWakesEverySleeper) {
    std::mutex mutex;
    WakeSignal signal;
    bool open = false;
    int arrived = 0;
    auto sleeper = [&] {
        std::unique_lock lock(mutex);
        ++arrived;
        const auto deadline = WakeSignal::Clock::now() + 60s;
        return signal.waitUntil(lock, deadline, [&] { return open; }) && lock.owns_lock() &&
               WakeSignal::Clock::now() < deadline;
    };
    std::future<bool> sleepers[] = {std::async(std::launch::async, sleeper),
                                    std::async(std::launch::async, sleeper),
                                    std::async(std::launch::async, sleeper)};
    // A sleeper lets go of the mutex only once it sleeps: with all three counted, the
    // mutex is free only when every one of them is asleep or on its way into the sleep.
    const auto limit = WakeSignal::Clock::now() + 60s;
    for (;;) {
        std::unique_lock lock(mutex);
        if (arrived == 3) {
            open = true;
            break;
        }
        lock.unlock();
        ASSERT_LT(WakeSignal::Clock::now(), limit) << "the sleepers did not start";
        std::this_thread::yield();
    }
    signal.notifyAll();
    for (auto& woken : sleepers)
        EXPECT_TRUE(woken.get());
}

} // namespace
