#pragma once
// An engine that cannot tell its changes, made to tell them: the adapter asks the engine
// it wraps about every started task, again and again (often early in a task, then backing
// off), on a thread of its own, and raises the change callback whenever a task's state is
// not what it was. Whoever drives the engine hears it through that one callback, whether
// the engine tells or is asked.
//
// Every call into the wrapped engine is made under one lock, so that the adapter's asking
// never meets its caller's calls.

#include "core/DownloadEngine.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class PollingEngine final : public DownloadEngine {
public:
    explicit PollingEngine(std::unique_ptr<DownloadEngine> engine);
    ~PollingEngine() override;
    PollingEngine(const PollingEngine&) = delete;
    PollingEngine& operator=(const PollingEngine&) = delete;

    void start() override;
    void stop() override;
    bool holdsFolder(const std::string& folder) const override;
    CreatedTask createTask(const TaskOrder& order) override;
    void startTask(TaskHandle task) override;
    void stopTask(TaskHandle task) override;
    std::optional<TaskFigures> queryTask(TaskHandle task) override;
    // Always true: the adapter tells, whatever the wrapped engine can.
    bool tellChanges(std::function<void(TaskHandle)> changed) override;
    bool setSpeedLimit(std::int64_t bytesPerSecond) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Watched {
        Clock::time_point started;
        Clock::time_point due;
        EngineState last = EngineState::unknown;
    };

    void watch(TaskHandle task);
    void askLoop();
    void stopAsking();

    const std::unique_ptr<DownloadEngine> engine_;
    mutable std::mutex engineMutex_;

    std::mutex watchMutex_;
    std::condition_variable wake_;
    std::map<TaskHandle, Watched> watched_;
    bool quit_ = false;
    std::function<void(TaskHandle)> changed_;
    std::thread asker_;
};

// How long the adapter waits before it asks about a task again: 0 for the first half
// millisecond of a task (a tiny file may be complete by then), then every 50 us up to
// 20 ms and every millisecond up to 50 ms (a short file is done by then); later a quarter
// of the time the rest of the file should take at the current speed (at least 0.1 ms),
// or, while size or speed are not known, a tenth of the time the task has run; never
// more than 100 ms.
std::chrono::microseconds pollDelay(std::int64_t totalBytes, std::int64_t completedBytes,
                                    std::int32_t bytesPerSecond,
                                    std::chrono::microseconds sinceStart);
