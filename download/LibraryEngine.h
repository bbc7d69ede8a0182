#pragma once
// The download engine as the core sees it (DownloadEngine), over the engine library's
// six operations and the two records they take: the task parameter record is laid out
// for every task, the information record read back by its typed accessors. Where the
// library has the optional change notice, its word is handed on; otherwise the caller
// keeps asking.
//
// Used from one thread at a time (the core's event thread); the change callback comes on
// the engine's own thread.

#include "core/DownloadEngine.h"
#include "download/GlobalState.h"

#include <functional>
#include <memory>
#include <mutex>

class LibraryEngine final : public DownloadEngine {
public:
    // `state` holds the records and the handle of the task last created; it outlives
    // the engine.
    explicit LibraryEngine(GlobalState& state);
    ~LibraryEngine() override;
    LibraryEngine(const LibraryEngine&) = delete;
    LibraryEngine& operator=(const LibraryEngine&) = delete;

    void start() override;
    void stop() override;
    bool holdsFolder(const std::string& folder) const override;
    CreatedTask createTask(const TaskOrder& order) override;
    void startTask(TaskHandle task) override;
    void stopTask(TaskHandle task) override;
    std::optional<TaskFigures> queryTask(TaskHandle task) override;
    bool tellChanges(std::function<void(TaskHandle)> changed) override;
    bool canFollow() const override { return telling_; }
    TaskHandle follow(TaskHandle current, TaskHandle next) override;
    bool setSpeedLimit(std::int64_t bytesPerSecond) override;

private:
    static void onChange(std::int32_t handle, void* context);
    void startFollowerOf(TaskHandle handle, EngineState state, std::int32_t failureCode);

    GlobalState& state_;
    std::function<void(TaskHandle)> changed_;
    bool telling_ = false;

    // The task to start when another ends: the engine's thread looks at it in the change
    // callback, the caller's thread sets it.
    struct Follower {
        TaskHandle current = 0;
        TaskHandle next = 0;
        bool started = false;
    };
    std::mutex followMutex_;
    Follower follower_;
    TaskInfoRecord followRecord_; // the callback's own, so that it never meets the caller's
};

// The engine state of a "当前状态" value.
EngineState engineStateOf(std::int32_t state);
