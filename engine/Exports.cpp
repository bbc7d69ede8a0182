// The six operations of the engine library, with C linkage. Records are taken by
// address and read or written as raw bytes at their fixed offsets.
//
// Nothing is thrown across this boundary: each operation catches everything (no memory,
// a thread that cannot start, anything from aria2) and answers 0, or hands out a failed
// task, instead.

#include "contract/dlengine.h"
#include "engine/ChangeNotice.h"
#include "engine/EngineInstance.h"
#include "engine/RetryPolicy.h"
#include "engine/SpeedLimit.h"
#include "engine/TaskProxy.h"
#include "engine/TaskRequest.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace {

// XL_UnInit stops every transfer at once; the wait covers aria2 writing the control
// files of unfinished files.
constexpr auto unInitWait = std::chrono::seconds(15);

// A task that failed with `code`, or 0 when not even that can be had.
std::int32_t failedTask(TaskBoard& board, DlengineFailure code) noexcept {
    try {
        return board.createFailedTask(code);
    } catch (...) {
        return 0;
    }
}

} // namespace

// 1 when the engine runs, 0 when it could not be started.
std::int32_t XL_Init() noexcept {
    try {
        return EngineInstance::start() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Stops every task promptly, leaving unfinished files to be continued by a later task.
// 1 when the engine closed in time (or was not running).
std::int32_t XL_UnInit() noexcept {
    try {
        return EngineInstance::stop(unInitWait) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// A handle (positive), or 0 when the engine is not running. A task whose record is
// missing or asks for something the engine refuses, or that the engine cannot take on,
// gets a handle all the same and reports state 1 with its failure code.
std::int32_t XL_CreateTask(void* taskParam) noexcept {
    std::shared_ptr<TaskBoard> board;
    try {
        board = EngineInstance::board();
        if (!board)
            return 0;
        if (!taskParam)
            return failedTask(*board, DLENGINE_FAILURE_MISSING_RECORD);
        return board->createTask(readTaskRequest(taskParam));
    } catch (...) {
        return board ? failedTask(*board, DLENGINE_FAILURE_ENGINE_UNAVAILABLE) : 0;
    }
}

// Starts, resumes or retries the task. 1 for a known handle, else 0.
std::int32_t XL_StartTask(std::int32_t handle) noexcept {
    try {
        const auto board = EngineInstance::board();
        return board && board->startTask(handle) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Pauses the task. 1 for a known handle, else 0.
std::int32_t XL_StopTask(std::int32_t handle) noexcept {
    try {
        const auto board = EngineInstance::board();
        return board && board->stopTask(handle) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Fills the information record from the task's latest figures and returns 1; returns 0
// and leaves the record alone for a handle it does not know.
std::int32_t XL_QueryTaskInfoEx(std::int32_t handle, void* taskInfo) noexcept {
    try {
        const auto board = EngineInstance::board();
        if (!board || !taskInfo)
            return 0;
        return board->queryTask(handle, taskInfo) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Not one of the six: lets tests and tools shorten the retry pauses and time-outs of the
// tasks created afterwards. Values below 1 try, 0 s pause or 1 s time-out are raised.
// The pause is the longest of the doubling pauses; the first stays half a second, or
// the pause when that is shorter.
void dlengineSetRetryPolicy(std::int32_t maxTries, std::int32_t retryWaitSeconds,
                            std::int32_t timeoutSeconds) noexcept {
    RetryPolicy policy;
    policy.maxTries = maxTries;
    policy.longestWait = std::chrono::seconds(std::clamp(retryWaitSeconds, 0, 600));
    policy.firstWait = std::min(policy.firstWait, policy.longestWait);
    policy.timeoutSeconds = timeoutSeconds;
    policy.connectTimeoutSeconds = timeoutSeconds;
    try {
        setRetryPolicy(policy);
    } catch (...) {
        // The policy in force stays.
    }
}

// Not one of the six: the proxy of a task created and not yet started (contract). An
// empty or null address is a direct connection; one the engine cannot use is refused,
// and the task keeps none.
std::int32_t dlengineSetTaskProxy(std::int32_t handle, const char* proxyUrl) noexcept {
    try {
        const std::string url = proxyUrl ? proxyUrl : "";
        if (!url.empty() && !taskProxyOf(url))
            return 0;
        const auto board = EngineInstance::board();
        return board && board->setTaskProxy(handle, url) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Not one of the six: has `callback` called with a task's handle, on the engine's thread,
// whenever the state XL_QueryTaskInfoEx reports for the task changes (finished, failed,
// paused, downloading, ...), so that the host need not ask again and again. Null stops
// the calls; once this returns, no call of an earlier callback is under way. A callback
// must return quickly; it may call the six operations (to start the next task the moment
// one ends, say), but not this function.
void dlengineTellChanges(DlengineChangeCallback callback, void* context) noexcept {
    try {
        setChangeCallback(callback, context);
    } catch (...) {
        // A lock that cannot be taken: the callback in force stays.
    }
}

// Not one of the six: has the engine start `next` itself the moment `current` (or, with
// DLENGINE_ANY_TASK, any task) ends (finished, or failed but not for a full disk); `next`
// 0 withdraws the wish. Returns the `next` of the wish replaced when the engine started
// it, else 0.
std::int32_t dlengineFollowTask(std::int32_t current, std::int32_t next) noexcept {
    try {
        const auto board = EngineInstance::board();
        return board ? board->follow(current, next) : 0;
    } catch (...) {
        return 0;
    }
}

// Not one of the six: limits the speed of all tasks together to `bytesPerSecond` (0, or
// less: no limit), also of those running now; a later engine (after XL_UnInit and
// XL_Init) keeps it. 1 once it is taken.
std::int32_t dlengineSetSpeedLimit(std::int64_t bytesPerSecond) noexcept {
    try {
        setSpeedLimit(bytesPerSecond);
        if (const auto board = EngineInstance::board())
            board->settingsChanged();
        return 1;
    } catch (...) {
        return 0;
    }
}
