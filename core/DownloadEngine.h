#pragma once
// What the download controller asks of a download engine: tasks created from an
// address, a file name and a folder, started, paused, and asked for their figures; and,
// where the engine can, a word whenever a task's state changes, so that nobody has to
// keep asking. The texts are code page 936.

#include "contract/dlengine.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

using TaskHandle = std::int32_t;
// follow()'s `current` for whichever task ends first.
inline constexpr TaskHandle anyTask = DLENGINE_ANY_TASK;

// A task's state as the engine reports it (DlengineState of the engine's contract).
enum class EngineState {
    unknown, // a value the engine is not known to report
    failed,  // cancelled or failed; the failure code says why
    paused,
    downloading,
    finished,
    requesting, // sending its request, or waiting to try again
    stopping,   // ending its request
};

// The states a task is told in (DownloadEngine::tellChanges): it ended, or it paused.
inline bool isToldState(EngineState state) {
    return state == EngineState::finished || state == EngineState::failed ||
           state == EngineState::paused;
}

struct TaskFigures {
    EngineState state = EngineState::unknown;
    // A DlengineFailure of the engine's contract, or a code it does not name. Those the
    // controller acts on: DLENGINE_FAILURE_FOREIGN_FILE (a file the engine did not make is
    // in the way, and is left as it is) and DLENGINE_FAILURE_DISK_FULL (every later file
    // would meet it too).
    std::int32_t failureCode = DLENGINE_FAILURE_NONE;
    std::int64_t totalBytes = 0;
    std::int64_t completedBytes = 0;
    std::int32_t bytesPerSecond = 0;
    std::int32_t availableSources = 0;
    std::int32_t totalSources = 0;
    // The engine created or wrote the file; false for a finished task whose complete file
    // was already in the folder.
    bool fileCreated = false;
};

struct TaskOrder {
    std::string address;
    std::string fileName;
    std::string folder; // without a trailing "/"
    // The proxy the task's requests go through, "http://[user:password@]host:port"
    // (percent-encoded), as the session's proxy rule decided for the address; "" for a
    // direct connection. An engine that cannot take it makes no task.
    std::string proxy{};
};

// Why a task could not be created.
enum class TaskRefusal {
    addressTooLong, // the engine's record would cut it, which names another file
    notPrepared,    // the records could not be laid out, or the engine made no task
};

struct CreatedTask {
    std::optional<TaskHandle> handle;
    TaskRefusal refusal = TaskRefusal::notPrepared; // without a handle
};

class DownloadEngine {
public:
    virtual ~DownloadEngine() = default;

    // Starts and stops the engine. Stopping lets every task go, keeping what an
    // unfinished file needs to be continued by a later task.
    virtual void start() = 0;
    virtual void stop() = 0;

    // Whether the folder's name fits the engine's record whole.
    virtual bool holdsFolder(const std::string& folder) const = 0;
    virtual CreatedTask createTask(const TaskOrder& order) = 0;
    virtual void startTask(TaskHandle task) = 0;
    virtual void stopTask(TaskHandle task) = 0;
    // Nothing when the engine cannot say.
    virtual std::optional<TaskFigures> queryTask(TaskHandle task) = 0;

    // Has `changed` called, on a thread of the engine's, whenever a task comes to a state
    // its caller must act on (isToldState: it ended, or it paused); the other moves of a
    // task (requesting, downloading) are read by the caller's clock, and a word for each
    // would wake the caller's thread twice for every short file. False when the engine
    // cannot tell its changes and has to be asked instead. A callback must only hand the
    // word on: it may not call the engine. An empty function stops the calls; once that
    // returns, none is under way.
    virtual bool tellChanges(std::function<void(TaskHandle)> changed) = 0;

    // Whether the engine can start one task the moment another ends (follow()).
    virtual bool canFollow() const { return false; }
    // Has the engine start `next` (created, not started) itself the moment `current` ends
    // (`anyTask`: the moment any of its tasks ends), finished or failed (but not for a
    // full disk: once a task met one nothing more is started, and the wish is gone):
    // between two files no word has to travel to the caller and back. Replaces the wish
    // before; `next` 0 withdraws it. Returns the `next` of the wish it replaces when the
    // engine started it, else 0.
    virtual TaskHandle follow(TaskHandle current, TaskHandle next) {
        (void)current;
        (void)next;
        return 0;
    }

    // Limits the speed of all tasks together to `bytesPerSecond` (0: no limit), also of
    // the tasks running now; false when the engine cannot limit its speed.
    virtual bool setSpeedLimit(std::int64_t bytesPerSecond) { return bytesPerSecond == 0; }
};
