#pragma once
// A test's observer of a course session: records every event and lets the test wait
// until the events, or the session itself, show what it expects.

#include "core/CourseSession.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class SessionRecorder final : public SessionObserver {
public:
    // A recorder attached to `session` for as long as the returned pointer lives.
    static std::shared_ptr<SessionRecorder> attach(CourseSession& session) {
        auto recorder = std::make_shared<SessionRecorder>();
        session.addObserver(recorder);
        return recorder;
    }

    void sessionChanged(const SessionEvent& event) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }

    std::vector<SessionEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The recorded events of one kind, in order.
    template <typename Event> std::vector<Event> eventsOf() const {
        std::vector<Event> found;
        for (const SessionEvent& event : events()) {
            if (const auto* typed = std::get_if<Event>(&event))
                found.push_back(*typed);
        }
        return found;
    }

    // Waits until `done` holds, testing it now and after every event; false when it
    // still does not after `timeout`.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        for (;;) {
            const std::size_t seen = events_.size();
            lock.unlock();
            if (done())
                return true;
            lock.lock();
            // Events that came while `done` ran are looked at without waiting.
            while (events_.size() == seen) {
                if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                    events_.size() == seen) {
                    lock.unlock();
                    return done();
                }
            }
        }
    }

    // Waits for an event of this kind for which `matches` holds; its copy, or nothing.
    template <typename Event>
    std::optional<Event>
    waitFor(const std::function<bool(const Event&)>& matches = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::optional<Event> found;
        waitUntil(
            [&] {
                for (const Event& event : eventsOf<Event>()) {
                    if (!matches || matches(event)) {
                        found = event;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SessionEvent> events_;
};
