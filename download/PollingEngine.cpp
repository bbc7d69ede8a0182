#include "download/PollingEngine.h"

#include <algorithm>
#include <vector>

std::chrono::microseconds pollDelay(std::int64_t totalBytes, std::int64_t completedBytes,
                                    std::int32_t bytesPerSecond,
                                    std::chrono::microseconds sinceStart) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // A short file is done within a few milliseconds of its start; every moment between
    // its end and the next file's start is lost to the whole course. For the first half
    // millisecond, while the reply is on its way and a tiny file may already be complete,
    // the engine is asked again at once; then every 50 us.
    if (sinceStart < microseconds(500))
        return microseconds(0);
    if (sinceStart < milliseconds(20))
        return microseconds(50);
    if (sinceStart < milliseconds(50))
        return milliseconds(1);
    if (totalBytes > 0 && bytesPerSecond > 0 && completedBytes < totalBytes) {
        const double restUs = static_cast<double>(totalBytes - completedBytes) * 1e6 /
                              static_cast<double>(bytesPerSecond);
        return microseconds(static_cast<std::int64_t>(std::clamp(restUs / 4, 100.0, 100'000.0)));
    }
    // Nothing to go by (a server that has not answered, a file done but not yet
    // reported): the longer the task has run, the less its end is due any moment.
    return microseconds(std::clamp<std::int64_t>(sinceStart.count() / 10, 1'000, 100'000));
}

PollingEngine::PollingEngine(std::unique_ptr<DownloadEngine> engine) : engine_(std::move(engine)) {}

PollingEngine::~PollingEngine() {
    stopAsking();
}

void PollingEngine::start() {
    std::lock_guard lock(engineMutex_);
    engine_->start();
}

void PollingEngine::stop() {
    std::lock_guard lock(engineMutex_);
    engine_->stop();
}

bool PollingEngine::holdsFolder(const std::string& folder) const {
    std::lock_guard lock(engineMutex_);
    return engine_->holdsFolder(folder);
}

CreatedTask PollingEngine::createTask(const TaskOrder& order) {
    std::lock_guard lock(engineMutex_);
    return engine_->createTask(order);
}

void PollingEngine::startTask(TaskHandle task) {
    {
        std::lock_guard lock(engineMutex_);
        engine_->startTask(task);
    }
    watch(task);
}

void PollingEngine::stopTask(TaskHandle task) {
    {
        std::lock_guard lock(engineMutex_);
        engine_->stopTask(task);
    }
    // Asked until it reports that it has stopped.
    watch(task);
}

std::optional<TaskFigures> PollingEngine::queryTask(TaskHandle task) {
    std::lock_guard lock(engineMutex_);
    return engine_->queryTask(task);
}

bool PollingEngine::setSpeedLimit(std::int64_t bytesPerSecond) {
    std::lock_guard lock(engineMutex_);
    return engine_->setSpeedLimit(bytesPerSecond);
}

bool PollingEngine::tellChanges(std::function<void(TaskHandle)> changed) {
    stopAsking();
    if (!changed)
        return true;
    {
        std::lock_guard lock(watchMutex_);
        quit_ = false;
        changed_ = std::move(changed);
    }
    asker_ = std::thread([this] { askLoop(); });
    return true;
}

// Once it returns, the callback is called no more.
void PollingEngine::stopAsking() {
    {
        std::lock_guard lock(watchMutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (asker_.joinable())
        asker_.join();
    changed_ = nullptr;
}

void PollingEngine::watch(TaskHandle task) {
    {
        std::lock_guard lock(watchMutex_);
        const Clock::time_point now = Clock::now();
        auto [found, added] = watched_.try_emplace(task, Watched{now, now, EngineState::unknown});
        if (!added) {
            found->second.due = now;
            if (found->second.last != EngineState::downloading &&
                found->second.last != EngineState::requesting)
                found->second.started = now; // started again: early asking once more
        }
    }
    wake_.notify_all();
}

void PollingEngine::askLoop() {
    std::unique_lock lock(watchMutex_);
    while (!quit_) {
        if (watched_.empty()) {
            wake_.wait(lock, [&] { return quit_ || !watched_.empty(); });
            continue;
        }
        const auto next =
            std::min_element(watched_.begin(), watched_.end(), [](const auto& a, const auto& b) {
                return a.second.due < b.second.due;
            });
        const Clock::time_point due = next->second.due;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        const TaskHandle task = next->first;
        lock.unlock();
        std::optional<TaskFigures> figures;
        {
            std::lock_guard engineLock(engineMutex_);
            figures = engine_->queryTask(task);
        }
        lock.lock();
        const auto found = watched_.find(task);
        if (found == watched_.end())
            continue;
        Watched& watched = found->second;
        const Clock::time_point now = Clock::now();
        const TaskFigures known = figures.value_or(TaskFigures{});
        const bool changed = figures && known.state != watched.last;
        if (figures)
            watched.last = known.state;
        // A task that has ended or stopped changes no more until it is started again.
        const bool settled = isToldState(known.state);
        if (settled)
            watched_.erase(found);
        else
            watched.due =
                now + pollDelay(known.totalBytes, known.completedBytes, known.bytesPerSecond,
                                std::chrono::duration_cast<std::chrono::microseconds>(
                                    now - watched.started));
        if (changed && settled) {
            // Handed on without the lock: the callback may take its time.
            const std::function<void(TaskHandle)> tell = changed_;
            lock.unlock();
            tell(task);
            lock.lock();
        }
    }
}
