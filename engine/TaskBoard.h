#pragma once
// The meeting point of the callers of the six operations and the engine thread. Callers
// leave commands and read the latest published facts; the engine thread takes the
// commands and publishes facts. Nothing here waits for the transfer session, so a query
// holds the lock only for a copy.

#include "contract/dlengine.h"
#include "engine/TaskFacts.h"
#include "engine/TaskRequest.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

struct TaskCommand {
    // proxy: a task's proxy, before it starts; settings: a setting of the whole engine
    // changed (the speed limit), no task's.
    enum class Kind { create, start, stop, proxy, settings };
    Kind kind;
    std::int32_t handle;
    std::uint64_t seq;   // per task, counting from 1
    TaskRequest request; // for create; for proxy, only its proxy
};

class TaskBoard final {
public:
    TaskBoard() = default;
    TaskBoard(const TaskBoard&) = delete;
    TaskBoard& operator=(const TaskBoard&) = delete;

    // Caller side. A task whose request fails its checks is failed at once and never
    // reaches the engine thread. Handles are positive and never reused in the process.
    std::int32_t createTask(TaskRequest request);
    std::int32_t createFailedTask(DlengineFailure code);
    bool startTask(std::int32_t handle);
    bool stopTask(std::int32_t handle);
    // The proxy of a task not yet started, handed to the engine thread in turn with the
    // commands, so that the start that follows finds it. False for an unknown handle.
    bool setTaskProxy(std::int32_t handle, std::string proxy);
    // Has the engine thread start `next` the moment `current` (DLENGINE_ANY_TASK: any
    // task) ends (startFollowerOf); `next` 0 withdraws the wish. Returns the `next` of the
    // wish it replaces when that was started, else 0.
    std::int32_t follow(std::int32_t current, std::int32_t next);
    // Fills the information record; false (record untouched) for an unknown handle.
    bool queryTask(std::int32_t handle, void* record) const;

    // Engine side. Waits until `until` for a command or a shutdown request; takes what
    // is there at once when `until` has passed. For the first `watchFor` of the wait it
    // does not sleep but looks again whenever other threads have had the processor.
    std::vector<TaskCommand> takeCommands(std::chrono::steady_clock::time_point until,
                                          std::chrono::microseconds watchFor = {});
    // `ended` has just finished or failed: starts the task asked to follow it, as its
    // caller's start would (a command behind the others). True when it did.
    bool startFollowerOf(std::int32_t ended, const TaskFacts& facts);
    // A task met a full disk: nothing is started beside it, so a wish not yet carried out
    // is forgotten.
    void dropFollowerAfterFullDisk();
    // Tells the host (ChangeNotice) when the state a query reports has changed by it.
    void publish(std::int32_t handle, const TaskFacts& facts, std::uint64_t appliedSeq);

    // Has the engine thread take up a changed setting of the whole engine.
    void settingsChanged();
    // Ends the engine thread's wait for commands now: something it waits for is ready.
    void nudge();
    void requestShutdown();
    bool shutdownRequested() const;
    void markFinished();
    bool waitFinished(std::chrono::milliseconds wait);

private:
    struct Slot {
        TaskFacts facts;
        bool refused = false; // failed its checks; commands do not apply to it
        bool wantRunning = false;
        std::uint64_t requestedSeq = 0;
        std::uint64_t appliedSeq = 0;
    };

    // The task to start when another ends.
    struct Follower {
        std::int32_t current = 0;
        std::int32_t next = 0;
        bool started = false;
    };

    bool command(std::int32_t handle, TaskCommand::Kind kind);
    // A start or stop of `slot` for the engine thread, behind the commands before it.
    void queueCommand(std::int32_t handle, Slot& slot, TaskCommand::Kind kind);
    // The state a query would report now.
    static std::int32_t reportedState(const Slot& slot);
    bool hasCommands() const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::int32_t, Slot> slots_;
    std::deque<TaskCommand> commands_;
    Follower follower_;
    bool shutdown_ = false;
    bool nudged_ = false;
    bool finished_ = false;
    std::condition_variable finishedChanged_;
};
