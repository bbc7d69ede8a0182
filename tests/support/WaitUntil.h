#pragma once
// Waiting on a condition with a deadline, the one way tests wait for something another
// thread or process does: they never sleep a fixed time and then assert.

#include <chrono>
#include <thread>

namespace testsupport {

// Asks `done` until it holds, pausing `period` between two looks, for at most `limit`;
// whether it held. It is asked once more at the deadline, so a condition that comes
// true during the last pause still counts.
template <typename Condition>
bool waitUntil(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(period);
    }
    return true;
}

} // namespace testsupport
