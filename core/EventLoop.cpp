#include "core/EventLoop.h"

#include "core/WakeSignal.h"

#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <utility>

struct EventLoop::Shared {
    struct Timer {
        TimerId id;
        Task task;
    };

    std::mutex mutex;
    WakeSignal wake;                 // a task, a timer or the end
    std::condition_variable settled; // an invoke() or drain() may be over
    std::deque<Task> tasks;
    std::multimap<Clock::time_point, Timer> timers;
    std::map<TimerId, std::multimap<Clock::time_point, Timer>::iterator> timerPlaces;
    TimerId lastTimer = 0;
    bool stopping = false;
    std::thread::id loopThread;
};

EventLoop::EventLoop() : shared_(std::make_shared<Shared>()) {
    std::unique_lock lock(shared_->mutex);
    thread_ = std::thread([shared = shared_] { run(shared); });
    shared_->loopThread = thread_.get_id();
}

EventLoop::~EventLoop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->tasks.clear();
    }
    shared_->wake.notifyAll();
    shared_->settled.notify_all();
    // A task whose objects own the loop may end it from inside: the thread holds its own
    // share of what it needs and ends after that task.
    if (inLoopThread())
        thread_.detach();
    else
        thread_.join();
}

void EventLoop::run(const std::shared_ptr<Shared>& shared) {
    // Short timers (the engine asked again in a fraction of a millisecond) end when they
    // say, not some 50 us later as the kernel's usual slack would have it.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    std::unique_lock lock(shared->mutex);
    while (!shared->stopping) {
        Task task;
        if (!shared->timers.empty() && shared->timers.begin()->first <= Clock::now()) {
            const auto due = shared->timers.begin();
            task = std::move(due->second.task);
            shared->timerPlaces.erase(due->second.id);
            shared->timers.erase(due);
        } else if (!shared->tasks.empty()) {
            task = std::move(shared->tasks.front());
            shared->tasks.pop_front();
        } else if (!shared->timers.empty()) {
            shared->wake.sleepOnceUntil(lock, shared->timers.begin()->first);
            continue;
        } else {
            shared->wake.sleepOnce(lock);
            continue;
        }
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "coursedl: a core task failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "coursedl: a core task failed\n");
        }
        task = nullptr; // what it held goes now, outside the lock
        lock.lock();
    }
}

void EventLoop::post(Task task) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping)
            return;
        shared_->tasks.push_back(std::move(task));
    }
    shared_->wake.notifyAll();
}

EventLoop::TimerId EventLoop::postAt(Clock::time_point when, Task task) {
    TimerId id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping)
            return 0;
        id = ++shared_->lastTimer;
        const auto place = shared_->timers.emplace(when, Shared::Timer{id, std::move(task)});
        shared_->timerPlaces.emplace(id, place);
    }
    shared_->wake.notifyAll();
    return id;
}

EventLoop::TimerId EventLoop::postAfter(std::chrono::microseconds delay, Task task) {
    return postAt(Clock::now() + delay, std::move(task));
}

void EventLoop::cancel(TimerId timer) {
    Task dropped; // what it held goes after the lock
    std::lock_guard lock(shared_->mutex);
    const auto found = shared_->timerPlaces.find(timer);
    if (found == shared_->timerPlaces.end())
        return;
    dropped = std::move(found->second->second.task);
    shared_->timers.erase(found->second);
    shared_->timerPlaces.erase(found);
}

bool EventLoop::inLoopThread() const {
    return std::this_thread::get_id() == shared_->loopThread;
}

void EventLoop::invoke(const Task& task) {
    if (inLoopThread()) {
        task();
        return;
    }
    // The task is run through a copy of this flag; the waiter reads it under the lock.
    auto done = std::make_shared<bool>(false);
    // Posted behind whatever the task posted, also when it threw.
    auto markDone = [this, done, shared = shared_] {
        post([done, shared] {
            std::lock_guard lock(shared->mutex);
            *done = true;
            shared->settled.notify_all();
        });
    };
    post([&task, markDone] {
        try {
            task();
        } catch (...) {
            markDone();
            throw;
        }
        markDone();
    });
    std::unique_lock lock(shared_->mutex);
    shared_->settled.wait(lock, [&] { return *done || shared_->stopping; });
}

void EventLoop::drain() {
    invoke([] {});
}
