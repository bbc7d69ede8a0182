#include "engine/EngineThread.h"

#include "engine/PartialFiles.h"
#include "engine/SessionOptions.h"
#include "engine/SpeedLimit.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The longest wait on the board while no transfer is in the session; a command or a
// shutdown request ends it at once.
constexpr auto idleWait = std::chrono::seconds(1);
// Once aria2 has finished a transfer, the file is looked at this often until it stands
// complete under its name with no control file.
constexpr auto completionRecheck = std::chrono::milliseconds(10);
// How long closing the session may take before it is given up.
constexpr auto closeDeadline = std::chrono::seconds(10);
// A task whose file another task of the engine is letting go of looks again this often.
constexpr auto fileWaitPeriod = std::chrono::milliseconds(5);

std::once_flag libraryInitialised;

// A thread's own heap grows one page, and one system call, at a time. Opening the
// session reads the system's trust store into thousands of small blocks, and so grew it
// about a thousand times on the first file's way. Growing it once ahead, in large steps,
// keeps the room: malloc gives the pages back but not the room, and a page given back
// costs nothing until it is used again.
void reserveThreadHeap() {
    constexpr std::size_t blockSize = 64 * 1024; // below malloc's mapping threshold
    std::array<void*, 128> blocks{};             // 8 MiB
    for (void*& block : blocks) {
        block = std::malloc(blockSize);
        // The compiler may leave out a block it sees unused; this one must be taken.
        asm volatile("" : : "r"(block) : "memory");
    }
    for (void* block : blocks)
        std::free(block);
}

// A write to a connection the server has closed must fail with EPIPE on this thread,
// not end the host program: the session installs no signal handlers of its own.
void blockBrokenPipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// aria2's limit of all downloads together, in bytes per second (0: none).
const std::string speedLimitOption = "max-overall-download-limit";

} // namespace

EngineThread::EngineThread(std::shared_ptr<TaskBoard> board) : board_(std::move(board)) {
    events_.reserve(64);
}

void EngineThread::run() noexcept {
    blockBrokenPipeSignal();
    // The session's short waits (a retry due, a file being checked) end when they say,
    // not up to 50 us later: between two short files every such moment counts.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    try {
        // The session is opened now, while nothing waits for it, rather than on the
        // first file's way; an idle session costs nothing. Should it fail, the first
        // transfer tries again.
        reserveThreadHeap();
        std::call_once(libraryInitialised, [] { aria2::libraryInit(); });
        openSession();
    } catch (...) {
        recoverFromFault();
    }
    for (;;) {
        try {
            std::call_once(libraryInitialised, [] { aria2::libraryInit(); });
            if (board_->shutdownRequested())
                break;
            step();
        } catch (...) {
            recoverFromFault();
        }
    }
    for (auto& entry : transfers_)
        entry.second.own.cancel();
    closeSession(true);
    // A task of the next engine may take up the same files at once.
    releaseLocks();
    try {
        board_->markFinished();
    } catch (...) {
        // Nobody can be told; XL_UnInit gives up waiting after its deadline.
    }
}

// ---- The thread's rounds ----

void EngineThread::step() {
    // A queue asks for its next file within a few hundred microseconds of the last one's
    // end. Looking for that command without going to sleep spares the wake-up, which on
    // a virtual machine costs tens of microseconds of every file.
    const auto watchFor =
        justSettled_ ? std::chrono::microseconds(300) : std::chrono::microseconds(0);
    justSettled_ = false;
    const auto commands = board_->takeCommands(nextWake(), watchFor);
    for (const TaskCommand& command : commands)
        apply(command);
    for (const std::int32_t handle : live_)
        steer(handle, transfers_.at(handle));
    runSessionOnce();
    refreshLive();
    // The file that follows one that has just ended is added, and its request goes out,
    // in the next round; letting go of the ended one's file and telling its end wait
    // until then, off the way from one file to the next.
    if (startFollower())
        return;
    letGoOfSettledFiles();
    publishChanged();
}

// The task asked to follow a transfer that has ended (and is not yet published) starts
// as if its caller had started it. True when one did. Never in a round in which a
// transfer met a full disk, even when another one finished in it too: the next file
// would only meet the full disk as well.
bool EngineThread::startFollower() {
    for (const std::int32_t handle : live_) {
        const Transfer& transfer = transfers_.at(handle);
        if (transfer.changed && hasSettled(transfer) &&
            transfer.facts.phase == TransferPhase::failed &&
            transfer.facts.failure == DLENGINE_FAILURE_DISK_FULL) {
            board_->dropFollowerAfterFullDisk();
            return false;
        }
    }
    for (const std::int32_t handle : live_) {
        const Transfer& transfer = transfers_.at(handle);
        if (transfer.changed && hasSettled(transfer) &&
            board_->startFollowerOf(handle, transfer.facts))
            return true;
    }
    return false;
}

// Now while a transfer is in the session; otherwise when a transfer waiting to be tried
// again or a finished one being checked needs looking at.
EngineThread::Clock::time_point EngineThread::nextWake() const {
    const auto now = Clock::now();
    auto wake = now + idleWait;
    for (const std::int32_t handle : live_) {
        const Transfer& transfer = transfers_.at(handle);
        if (isInSession(transfer.stage) || needsAdding(transfer))
            return now;
        if (transfer.stage == TransferStage::retryDue && transfer.wantRunning)
            wake = std::min(wake, transfer.due);
        if (transfer.stage == TransferStage::confirming || transfer.stage == TransferStage::asking)
            wake = std::min(wake, now + completionRecheck);
    }
    return wake;
}

void EngineThread::apply(const TaskCommand& command) {
    if (command.kind == TaskCommand::Kind::settings)
        return applySpeedLimit();
    if (command.kind == TaskCommand::Kind::create) {
        Transfer& transfer = transfers_[command.handle];
        transfer.request = command.request;
        transfer.facts = factsOfNewTask(command.request.fileName);
        transfer.appliedSeq = command.seq;
        transfer.changed = true;
        live_.insert(command.handle);
        return;
    }
    const auto found = transfers_.find(command.handle);
    if (found == transfers_.end())
        return;
    Transfer& transfer = found->second;
    if (command.kind == TaskCommand::Kind::proxy) {
        transfer.request.proxy = command.request.proxy;
        return;
    }
    live_.insert(command.handle);
    transfer.appliedSeq = command.seq;
    transfer.changed = true;
    transfer.wantRunning = command.kind == TaskCommand::Kind::start;
    if (!transfer.wantRunning)
        return;
    transfer.facts.bytesArrived = false;
    transfer.lastCompleted = -1;
    transfer.lookedAgain = false;
    transfer.startedOver = false;
    if (transfer.facts.phase == TransferPhase::failed)
        transfer.retryRequested = true;
}

// Brings the session's view of a transfer in line with what the caller asked for. A
// transfer being taken out for a pause is added again only once it is out.
void EngineThread::steer(std::int32_t handle, Transfer& transfer) {
    if (needsAdding(transfer))
        return addToSession(handle, transfer);
    if (!transfer.wantRunning &&
        (transfer.stage == TransferStage::retryDue || transfer.stage == TransferStage::asking)) {
        // Paused while waiting to try again: nothing is in the session to take out.
        transfer.own.cancel();
        settlePaused(transfer);
        return;
    }
    const TransferPhase phase = transfer.facts.phase;
    const bool running = phase == TransferPhase::active || phase == TransferPhase::waiting;
    if (!transfer.wantRunning && transfer.stage == TransferStage::inSession && running &&
        aria2::removeDownload(session_, transfer.gid, true) == 0)
        moveTo(transfer, TransferStage::pausing);
}

bool EngineThread::needsAdding(const Transfer& transfer) const {
    if (!transfer.wantRunning)
        return false;
    switch (transfer.stage) {
    case TransferStage::retryDue:
        return Clock::now() >= transfer.due;
    case TransferStage::idle: {
        const TransferPhase phase = transfer.facts.phase;
        return phase == TransferPhase::notAdded || phase == TransferPhase::paused ||
               (phase == TransferPhase::failed && transfer.retryRequested);
    }
    case TransferStage::inSession:
    case TransferStage::pausing:
    case TransferStage::asking:
    case TransferStage::confirming:
        return false;
    }
    return false;
}

// Finished, failed or paused: the transfer cannot change without a command.
bool EngineThread::hasSettled(const Transfer& transfer) const {
    return transfer.stage == TransferStage::idle && !needsAdding(transfer);
}

// A settled transfer lets go of its file before that is published, so that whoever
// reads the news may take the file up at once.
void EngineThread::letGoOfSettledFiles() {
    for (const std::int32_t handle : live_) {
        Transfer& transfer = transfers_.at(handle);
        if (hasSettled(transfer) && transfer.file.holdsLock()) {
            transfer.file.dropOrphanRecord();
            transfer.file.release();
        }
    }
}

// Publishes what changed, and forgets the transfers that cannot change without a
// command.
void EngineThread::publishChanged() {
    for (auto it = live_.begin(); it != live_.end();) {
        Transfer& transfer = transfers_.at(*it);
        if (transfer.changed) {
            board_->publish(*it, transfer.facts, transfer.appliedSeq);
            transfer.changed = false;
        }
        const bool settled = hasSettled(transfer);
        justSettled_ = justSettled_ || settled;
        it = settled ? live_.erase(it) : std::next(it);
    }
}

// ---- Moves between stages ----

// The one place a transfer changes stage. Leaving the session forgets its download.
void EngineThread::moveTo(Transfer& transfer, TransferStage stage, Clock::time_point due) {
    if (!canMove(transfer.stage, stage))
        throw std::logic_error("a transfer cannot move to that stage");
    if (isInSession(transfer.stage) && !isInSession(stage))
        handleOfGid_.erase(transfer.gid);
    transfer.stage = stage;
    transfer.due = due;
}

void EngineThread::enterSession(std::int32_t handle, Transfer& transfer, aria2::A2Gid gid,
                                AddKind kind) {
    transfer.mostCompletedAtAdd = transfer.mostCompleted;
    transfer.lengthKnown = false;
    transfer.lengthUnknown = false;
    if (kind == AddKind::fetch)
        controlFiles_.begin(transfer.request.folder, transfer.file.path());
    // A request of a paused transfer that has not ended yet is of no use any more.
    transfer.own.discard();
    transfer.file.startKeepClock(Clock::now());
    // aria2 looks at its queue only after a wait for network events of up to a second
    // when nothing else is running. Pausing a queued download makes its next round wait
    // for nothing; releasing it again right away leaves it queued, so that the next
    // round starts it.
    if (aria2::pauseDownload(session_, gid, false) == 0)
        aria2::unpauseDownload(session_, gid);
    transfer.gid = gid;
    transfer.added = kind;
    handleOfGid_[gid] = handle;
    moveTo(transfer, TransferStage::inSession);
    transfer.facts.phase = TransferPhase::waiting;
    transfer.facts.failure = DLENGINE_FAILURE_NONE;
}

// Out of the session until `due`, then added again.
void EngineThread::awaitRetry(Transfer& transfer, Clock::time_point due) {
    moveTo(transfer, TransferStage::retryDue, due);
    transfer.facts.phase = TransferPhase::waiting;
    stopMoving(transfer.facts);
    transfer.changed = true;
}

void EngineThread::settlePaused(Transfer& transfer) {
    moveTo(transfer, TransferStage::idle);
    transfer.facts.phase = TransferPhase::paused;
    stopMoving(transfer.facts);
    transfer.changed = true;
}

void EngineThread::settleComplete(Transfer& transfer) {
    moveTo(transfer, TransferStage::idle);
    transfer.facts.phase = TransferPhase::complete;
    transfer.facts.completedBytes = transfer.facts.totalBytes;
    stopMoving(transfer.facts);
    transfer.changed = true;
}

void EngineThread::fail(Transfer& transfer, DlengineFailure code) {
    moveTo(transfer, TransferStage::idle);
    transfer.facts.phase = TransferPhase::failed;
    transfer.facts.failure = code;
    stopMoving(transfer.facts);
    transfer.changed = true;
}

// ---- Adding a transfer to the session ----

void EngineThread::addToSession(std::int32_t handle, Transfer& transfer) {
    transfer.triesMade = transfer.stage == TransferStage::retryDue ? transfer.triesMade + 1 : 1;
    transfer.retryRequested = false;
    transfer.changed = true;
    FolderListing* const listing = folders_.listingOf(transfer.request.folder, Clock::now());
    if (!listing)
        return fail(transfer, DLENGINE_FAILURE_BAD_FOLDER);
    if (!openSession())
        return fail(transfer, DLENGINE_FAILURE_ENGINE_UNAVAILABLE);
    // Once aria2 has chosen a name for an unnamed task, a later addition keeps it.
    const std::string name = transfer.request.fileName.empty() ? fileNameOf(transfer.file.path())
                                                               : transfer.request.fileName;
    const std::optional<AddKind> kind = claimFile(transfer, name, listing);
    if (!kind)
        return; // failed, or waiting for the file
    aria2::A2Gid gid = 0;
    // aria2 takes an address it cannot parse without complaint and adds nothing: the
    // download identifier stays 0.
    if (aria2::addUri(
            session_, &gid, {sessionAddress(transfer.request.url)},
            transferOptions(transfer.request, name, *kind == AddKind::probe, sessionRetry_)) < 0 ||
        gid == 0)
        return fail(transfer, DLENGINE_FAILURE_BAD_ADDRESS);
    enterSession(handle, transfer, gid, *kind);
}

// Gets the file's name ready for the transfer (an unnamed task's name comes from the
// reply); gives nothing when it failed the transfer or has it wait for the file.
std::optional<EngineThread::AddKind>
EngineThread::claimFile(Transfer& transfer, const std::string& name, FolderListing* listing) {
    FileClaim& file = transfer.file;
    file.beginAddition(sourceOf(transfer.request.url));
    if (name.empty())
        return AddKind::fetch;
    const FileClaim::Result claimed =
        file.claim((fs::path(transfer.request.folder) / name).string(), listing);
    switch (claimed.outcome) {
    case FileClaim::Outcome::fetch:
        if (file.continuing()) {
            transfer.mostCompleted = std::max(transfer.mostCompleted, file.controlFinished());
            // Begun by the engine, in this process or an earlier one.
            transfer.facts.fileCreated = true;
        }
        return AddKind::fetch;
    case FileClaim::Outcome::probe:
        return AddKind::probe;
    case FileClaim::Outcome::lockedByOther: {
        // A task of this engine that is letting go of the file (a pause on its way, as
        // when the caller starts a new task of the same file, or an end not yet
        // published, as when the task that follows it is started) is waited for.
        const Transfer* holder = lockHolder(file.path());
        if (holder && (!holder->wantRunning || hasSettled(*holder)))
            waitForFile(transfer);
        else
            fail(transfer, holder ? DLENGINE_FAILURE_FILE_EXISTS : DLENGINE_FAILURE_ANOTHER_WRITER);
        return std::nullopt;
    }
    case FileClaim::Outcome::failed:
        fail(transfer, claimed.failure);
        return std::nullopt;
    }
    return std::nullopt;
}

const EngineThread::Transfer* EngineThread::lockHolder(const std::string& path) const {
    for (const auto& [handle, transfer] : transfers_) {
        if (transfer.file.holdsLock() && transfer.file.lockedFile() == path)
            return &transfer;
    }
    return nullptr;
}

// Looks again for the file's lock shortly; the wait is no try of the transfer.
void EngineThread::waitForFile(Transfer& transfer) {
    transfer.triesMade -= 1;
    awaitRetry(transfer, Clock::now() + fileWaitPeriod);
}

// ---- The session ----

bool EngineThread::openSession() {
    if (session_)
        return true;
    aria2::SessionConfig config;
    // Open between transfers; only shutdown() ends it.
    config.keepRunning = true;
    config.useSignalHandler = false; // the host program owns its signals
    config.downloadEventCallback = &EngineThread::onDownloadEvent;
    config.userData = this;
    sessionRetry_ = currentRetryPolicy();
    sessionSpeedLimit_ = currentSpeedLimit();
    aria2::KeyVals options = sessionOptions(sessionRetry_);
    options.emplace_back(speedLimitOption, std::to_string(sessionSpeedLimit_));
    session_ = aria2::sessionNew(options, config);
    lastRefresh_ = Clock::now();
    return session_ != nullptr;
}

// The speed of all transfers together, changed while the session runs: aria2 holds its
// transfers to it from its next round on.
void EngineThread::applySpeedLimit() {
    const std::int64_t limit = currentSpeedLimit();
    if (!session_ || limit == sessionSpeedLimit_)
        return;
    if (aria2::changeGlobalOption(session_, {{speedLimitOption, std::to_string(limit)}}) == 0)
        sessionSpeedLimit_ = limit;
}

int EngineThread::onDownloadEvent(aria2::Session*, aria2::DownloadEvent, aria2::A2Gid gid,
                                  void* self) {
    auto* engine = static_cast<EngineThread*>(self);
    try {
        engine->events_.push_back(gid);
    } catch (...) {
        engine->eventsLost_ = true;
    }
    return 0;
}

// One event round of the session. A round lasts as long as aria2 waits for network
// events: while data flows, microseconds.
void EngineThread::runSessionOnce() {
    if (!session_ || handleOfGid_.empty())
        return;
    events_.clear();
    eventsLost_ = false;
    if (aria2::run(session_, aria2::RUN_ONCE) == 1)
        return;
    // A session kept open ends only when it is shut down: it broke down.
    for (const std::int32_t handle : live_) {
        Transfer& transfer = transfers_.at(handle);
        if (isInSession(transfer.stage))
            fail(transfer, DLENGINE_FAILURE_ENGINE_UNAVAILABLE);
    }
    closeSession(false);
}

// ---- Faults and the end ----

// Something failed that the engine cannot reason about (no memory, or aria2 threw): the
// transfers in the session end as failed, the session is let go, and later tasks get a
// new one.
void EngineThread::recoverFromFault() noexcept {
    try {
        for (const std::int32_t handle : live_) {
            Transfer& transfer = transfers_.at(handle);
            if (isInSession(transfer.stage))
                fail(transfer, DLENGINE_FAILURE_ENGINE_UNAVAILABLE);
        }
    } catch (...) {
    }
    closeSession(false);
    try {
        letGoOfSettledFiles();
        publishChanged();
    } catch (...) {
    }
}

void EngineThread::releaseLocks() noexcept {
    for (auto& entry : transfers_)
        entry.second.file.release();
}

// With `halt`, stops every transfer at once first; aria2 writes each unfinished file's
// control file, so a later task continues where this one stopped.
void EngineThread::closeSession(bool halt) noexcept {
    if (!session_)
        return;
    try {
        if (halt) {
            aria2::shutdown(session_, true);
            const auto deadline = Clock::now() + closeDeadline;
            while (aria2::run(session_, aria2::RUN_ONCE) == 1 && Clock::now() < deadline) {
            }
        }
        aria2::sessionFinal(session_);
    } catch (...) {
        // A session that cannot be closed is left behind rather than used again.
    }
    session_ = nullptr;
    handleOfGid_.clear();
    // Whatever was still in the session is out of it now; a start adds it again.
    for (const std::int32_t handle : live_) {
        const auto found = transfers_.find(handle);
        if (found != transfers_.end() && isInSession(found->second.stage)) {
            try {
                settlePaused(found->second);
            } catch (...) {
            }
        }
    }
}
