// The core's event thread: one thread, tasks in the order they were posted, timers, and
// invoke() that returns once the task and what it posted have run.

#include "core/EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(EventLoop, RunsTasksFromManyThreadsOneAtATimeOnOneThreadInTheirOrder) {
    EventLoop loop;
    std::vector<std::pair<int, int>> ran; // (poster, sequence), touched on the loop only
    std::set<std::thread::id> threads;
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 4; ++poster) {
        posters.emplace_back([&, poster] {
            for (int sequence = 0; sequence < 500; ++sequence)
                loop.post([&, poster, sequence] {
                    ran.emplace_back(poster, sequence);
                    threads.insert(std::this_thread::get_id());
                });
        });
    }
    for (std::thread& poster : posters)
        poster.join();
    loop.drain();
    ASSERT_EQ(ran.size(), 2000u);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    std::vector<int> next(4, 0);
    for (const auto& [poster, sequence] : ran)
        EXPECT_EQ(sequence, next[static_cast<std::size_t>(poster)]++) << poster;
}

TEST(EventLoop, InvokeReturnsAfterTheTaskAndWhatItPosted) {
    EventLoop loop;
    std::vector<std::string> ran;
    loop.invoke([&] {
        ran.push_back("task");
        loop.post([&] { ran.push_back("posted"); });
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"task", "posted"}));
    // From the loop's own thread it runs at once instead of waiting for itself.
    loop.invoke([&] { loop.invoke([&] { ran.push_back("nested"); }); });
    EXPECT_EQ(ran.back(), "nested");
}

TEST(EventLoop, TimersRunInTheirOrderAndACancelledOneNever) {
    EventLoop loop;
    // The loop is held in a task until every timer is set and one is cancelled, so that a
    // test thread slowed down by a busy machine cannot see a timer run before its cancel.
    std::promise<void> gate;
    loop.post([opened = gate.get_future().share()] { opened.wait(); });
    std::promise<void> done;
    std::vector<int> ran;
    const auto now = EventLoop::Clock::now();
    loop.postAt(now + 30ms, [&] {
        ran.push_back(3);
        done.set_value();
    });
    const EventLoop::TimerId cancelled = loop.postAt(now + 20ms, [&] { ran.push_back(99); });
    loop.postAt(now + 10ms, [&] { ran.push_back(2); });
    loop.cancel(cancelled);
    gate.set_value();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    loop.drain();
    EXPECT_EQ(ran, (std::vector<int>{2, 3}));
    EXPECT_GE(EventLoop::Clock::now() - now, 30ms);
}

TEST(EventLoop, ATaskThatThrowsLeavesTheLoopRunning) {
    EventLoop loop;
    loop.post([] { throw std::runtime_error("broken"); });
    bool ran = false;
    loop.invoke([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// An object whose last owner is one of the loop's own tasks takes the loop with it.
TEST(EventLoop, ALoopEndedByItsOwnTaskLetsItsThreadGo) {
    auto loop = std::make_shared<EventLoop>();
    std::promise<void> gone;
    auto* raw = loop.get();
    raw->post([held = std::move(loop), &gone]() mutable {
        held.reset();
        gone.set_value();
    });
    EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

} // namespace
