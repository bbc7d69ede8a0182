/*
 * Keeps, under one mutex, a slot per task handle and a queue of commands that caller threads fill
 * and the engine thread drains with takeCommands. Each start or stop raises the slot's
 * requestedSeq and queues a command carrying it. The engine thread reports back through publish
 * with the seq it has carried out, and a query treats the facts as current only when the two seqs
 * match. One follower wish at a time lets the engine thread queue a start when a watched task
 * ends. A shutdown request keeps new commands from being queued, and markFinished and waitFinished
 * let another thread wait for the engine thread's end.
 */
#include "engine/TaskBoard.h"

#include "engine/ChangeNotice.h"
#include "engine/TaskReport.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {
// Shared by every engine started in the process, so that a handle of an engine that has
// been shut down never names a task of a later one.
std::atomic<std::int32_t> nextHandle{1};
} // namespace

// A refused request still gets a handle, so the caller can query its failure code like any other
// task. The checks run before the lock is taken.
std::int32_t TaskBoard::createTask(TaskRequest request) {
    const DlengineFailure refusal = checkTaskRequest(request);
    if (refusal != DLENGINE_FAILURE_NONE)
        return createFailedTask(refusal);
    const std::int32_t handle = nextHandle.fetch_add(1);
    {
        std::lock_guard lock(mutex_);
        // operator[] inserts the slot. Every handle comes from the shared counter, so the slot is
        // always new.
        Slot& slot = slots_[handle];
        slot.facts = factsOfNewTask(request.fileName);
        // The slot and its create command both start at seq 1, so a query made right after
        // creation counts the facts as current.
        slot.requestedSeq = 1;
        commands_.push_back({TaskCommand::Kind::create, handle, 1, std::move(request)});
    }
    // Not woken: a task that has not been started needs nothing of the engine thread, and
    // the start that commonly follows at once wakes it for both.
    return handle;
}

// No command is queued. Because the slot is marked refused, command and setTaskProxy return true
// without queuing anything, and queries report the failure.
std::int32_t TaskBoard::createFailedTask(DlengineFailure code) {
    const std::int32_t handle = nextHandle.fetch_add(1);
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[handle];
    slot.refused = true;
    slot.facts.phase = TransferPhase::failed;
    slot.facts.failure = code;
    return handle;
}

bool TaskBoard::startTask(std::int32_t handle) {
    return command(handle, TaskCommand::Kind::start);
}

bool TaskBoard::stopTask(std::int32_t handle) {
    return command(handle, TaskCommand::Kind::stop);
}

bool TaskBoard::setTaskProxy(std::int32_t handle, std::string proxy) {
    std::lock_guard lock(mutex_);
    const auto found = slots_.find(handle);
    if (found == slots_.end())
        return false;
    // Unlike a start or stop, the proxy leaves requestedSeq as it is and carries the current
    // value, so it never makes a query see the facts as stale. It does not wake the engine thread
    // either; it is taken with the next wake.
    if (found->second.refused || shutdown_)
        return true;
    TaskRequest request;
    request.proxy = std::move(proxy);
    commands_.push_back(
        {TaskCommand::Kind::proxy, handle, found->second.requestedSeq, std::move(request)});
    return true;
}

bool TaskBoard::command(std::int32_t handle, TaskCommand::Kind kind) {
    {
        std::lock_guard lock(mutex_);
        const auto found = slots_.find(handle);
        if (found == slots_.end())
            return false;
        Slot& slot = found->second;
        // For a refused task or after shutdown the handle is known, so this still returns true,
        // but the command is dropped.
        if (slot.refused || shutdown_)
            return true;
        queueCommand(handle, slot, kind);
    }
    // The notify comes after the lock is released, so the woken engine thread does not at once
    // block on the mutex.
    wake_.notify_one();
    return true;
}

void TaskBoard::settingsChanged() {
    {
        std::lock_guard lock(mutex_);
        if (shutdown_)
            return;
        // Handle and seq 0: the command belongs to no task.
        commands_.push_back({TaskCommand::Kind::settings, 0, 0, {}});
    }
    wake_.notify_one();
}

void TaskBoard::nudge() {
    {
        std::lock_guard lock(mutex_);
        // The flag is part of the wait predicate, so a nudge given while the engine thread is not
        // waiting is not lost; takeCommands clears it.
        nudged_ = true;
    }
    wake_.notify_one();
}

std::int32_t TaskBoard::follow(std::int32_t current, std::int32_t next) {
    std::lock_guard lock(mutex_);
    // Only a wish that has already been carried out is reported back. A replaced wish that was
    // still pending gives 0, and the new wish starts as not started.
    const std::int32_t started = follower_.started ? follower_.next : 0;
    follower_ = {current, next, false};
    return started;
}

bool TaskBoard::startFollowerOf(std::int32_t ended, const TaskFacts& facts) {
    // A failure for a full disk does not count as the end of a task here, so it never starts the
    // follower.
    const bool endedForGood =
        facts.phase == TransferPhase::complete ||
        (facts.phase == TransferPhase::failed && facts.failure != DLENGINE_FAILURE_DISK_FULL);
    std::lock_guard lock(mutex_);
    const bool followed = follower_.current == ended || follower_.current == DLENGINE_ANY_TASK;
    // The started flag makes each wish fire once: a second task that ends before follow is called
    // again starts nothing.
    if (!endedForGood || shutdown_ || !followed || follower_.next == 0 || follower_.started)
        return false;
    const auto found = slots_.find(follower_.next);
    if (found == slots_.end() || found->second.refused)
        return false;
    follower_.started = true;
    // Not woken: only the engine thread calls this, and it looks at the commands next.
    queueCommand(follower_.next, found->second, TaskCommand::Kind::start);
    return true;
}

void TaskBoard::dropFollowerAfterFullDisk() {
    std::lock_guard lock(mutex_);
    // A wish already carried out is kept, so that follow can still report its start.
    if (!follower_.started)
        follower_ = Follower{};
}

// With the lock held.
void TaskBoard::queueCommand(std::int32_t handle, Slot& slot, TaskCommand::Kind kind) {
    // Every kind other than start records that the caller no longer wants the task running.
    slot.wantRunning = kind == TaskCommand::Kind::start;
    // Example: after create (seq 1) and a start, requestedSeq is 2, and queries see the facts as
    // stale until publish brings appliedSeq 2.
    slot.requestedSeq += 1;
    commands_.push_back({kind, handle, slot.requestedSeq, {}});
}

bool TaskBoard::queryTask(std::int32_t handle, void* record) const {
    TaskReport report;
    {
        std::lock_guard lock(mutex_);
        const auto found = slots_.find(handle);
        if (found == slots_.end())
            return false;
        const Slot& slot = found->second;
        // The report is built under the lock but written into the caller's record only after the
        // lock is released.
        report = reportFor(slot.facts, slot.wantRunning, slot.appliedSeq == slot.requestedSeq);
    }
    writeTaskReport(record, report);
    return true;
}

std::vector<TaskCommand> TaskBoard::takeCommands(std::chrono::steady_clock::time_point until,
                                                 std::chrono::microseconds watchFor) {
    // The busy phase never runs past `until`, and with watchFor 0 it is skipped.
    const auto watchEnd = std::min(until, std::chrono::steady_clock::now() + watchFor);
    // Looking again after each yield catches a command that arrives within microseconds without a
    // sleep and wake. hasCommands takes the lock on each look.
    while (std::chrono::steady_clock::now() < watchEnd && !hasCommands())
        std::this_thread::yield();
    std::unique_lock lock(mutex_);
    // The predicate also covers spurious wakes. Once `until` has passed, whatever is queued is
    // taken without waiting.
    if (until > std::chrono::steady_clock::now())
        wake_.wait_until(lock, until,
                         [this] { return !commands_.empty() || shutdown_ || nudged_; });
    // The flag is cleared whether or not a nudge ended the wait, so each nudge ends at most one
    // wait.
    nudged_ = false;
    std::vector<TaskCommand> taken(std::make_move_iterator(commands_.begin()),
                                   std::make_move_iterator(commands_.end()));
    commands_.clear();
    return taken;
}

bool TaskBoard::hasCommands() const {
    std::lock_guard lock(mutex_);
    return !commands_.empty() || shutdown_ || nudged_;
}

void TaskBoard::publish(std::int32_t handle, const TaskFacts& facts, std::uint64_t appliedSeq) {
    bool stateChanged = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = slots_.find(handle);
        if (found == slots_.end())
            return;
        Slot& slot = found->second;
        // Only a change of the reported state is signalled, not of progress or speed, so the host
        // is not told on every update.
        const std::int32_t before = reportedState(slot);
        slot.facts = facts;
        slot.appliedSeq = appliedSeq;
        stateChanged = reportedState(slot) != before;
    }
    // tellChange runs outside the lock, so a host that queries in response does not block on the
    // mutex held here.
    if (stateChanged)
        tellChange(handle);
}

std::int32_t TaskBoard::reportedState(const Slot& slot) {
    return reportFor(slot.facts, slot.wantRunning, slot.appliedSeq == slot.requestedSeq).state;
}

void TaskBoard::requestShutdown() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
    }
    // All waiters are woken, because a shutdown ends every wait.
    wake_.notify_all();
}

bool TaskBoard::shutdownRequested() const {
    std::lock_guard lock(mutex_);
    return shutdown_;
}

void TaskBoard::markFinished() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finishedChanged_.notify_all();
}

bool TaskBoard::waitFinished(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Returns true as soon as markFinished has run, or false if `wait` passes first.
    return finishedChanged_.wait_for(lock, wait, [this] { return finished_; });
}
