#include "engine/EngineThread.h"

#include "engine/Aria2Status.h"
#include "engine/ControlFile.h"
#include "engine/PartialFiles.h"
#include "engine/RetryPolicy.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The figures of a running transfer are published this often. Its first bytes and its
// end are published as soon as the event round that brought them is over.
constexpr auto refreshPeriod = std::chrono::milliseconds(20);
// The longest wait on the board while no transfer is in the session; a command or a
// shutdown request ends it at once.
constexpr auto idleWait = std::chrono::seconds(1);
// Once aria2 has finished a transfer, the file is looked at this often, and for this
// long, until it stands complete under its name with no control file.
constexpr auto completionRecheck = std::chrono::milliseconds(10);
constexpr auto completionPatience = std::chrono::seconds(2);
// How long closing the session may take before it is given up.
constexpr auto closeDeadline = std::chrono::seconds(10);
// A task whose file another task of the engine is letting go of looks again this often.
constexpr auto fileWaitPeriod = std::chrono::milliseconds(5);
// A running transfer's control file is copied into the file's record this often; a file
// that is done within its first second is never copied.
constexpr auto keepPeriod = std::chrono::seconds(1);
// A control file records one bit per piece of at least 1 MiB: even a file of a terabyte
// has one far below this.
constexpr std::size_t largestControlFile = 16 << 20;
// Less room than one piece left on the disk when a write failed: the disk is full.
constexpr unsigned long long nearlyFull = 1 << 20;

// aria2's statuses the engine acts on itself.
constexpr int aria2CatchAll = 1; // also "got EOF" once the tries are used up
constexpr int pieceLengthChanged = 10;
constexpr int fileInTheWay = 13; // a file without control file in the way
constexpr int unexpectedReply = 22;

// Failures that more tries may get past.
bool isTransient(int aria2Status) {
    switch (aria2Status) {
    case aria2CatchAll:
    case 2: // time-out
    case 5: // too slow
    case 6: // network problem
    case unexpectedReply:
    case 29: // 503
        return true;
    default:
        return false;
    }
}

// The file system of `folder` has (next to) no room left.
bool diskIsFull(const std::string& folder) {
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0)
        return false;
    return static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < nearlyFull;
}

std::once_flag libraryInitialised;

void addRetryOptions(aria2::KeyVals& options, const RetryPolicy& retry) {
    options.insert(options.end(),
                   {{"max-tries", std::to_string(retry.maxTries)},
                    {"retry-wait", std::to_string(retry.retryWaitSeconds)},
                    {"timeout", std::to_string(retry.timeoutSeconds)},
                    {"connect-timeout", std::to_string(retry.connectTimeoutSeconds)}});
}

// What every transfer takes alike is said once, for the session: aria2 parses the
// options given with a transfer each time one is added, which costs a course of many
// short files time between them. `retry`: the policy the session's transfers take
// unless they say otherwise.
aria2::KeyVals sessionOptions(const RetryPolicy& retry) {
    aria2::KeyVals options = {
        {"no-conf", "true"}, // no user configuration file changes the engine
        {"quiet", "true"},   // nothing on the host program's console
        {"max-concurrent-downloads", "16"},
        // aria2 writes a file's control file when it opens the file, before any data,
        // and then this often: a process that is killed leaves a file that a later one
        // continues, having lost at most the last second of its progress.
        {"auto-save-interval", "1"},
        {"enable-rpc", "false"},
        // aria2 continues a file from the control file beside it whatever "continue"
        // says; a file without one is never taken for a partial download. A file in the
        // way fails the transfer instead of being replaced or renamed around.
        {"continue", "false"},
        {"allow-overwrite", "false"},
        {"auto-file-renaming", "false"},
        {"dry-run", "false"},
        // A server that cannot continue a partial file gets it fetched from the start.
        {"always-resume", "false"},
        {"allow-piece-length-change", "true"},
        {"split", std::to_string(connectionsPerFile)},
        {"max-connection-per-server", std::to_string(connectionsPerFile)},
        {"min-split-size", std::to_string(smallestPiece)},
        // Sparse writes: no second pass over the disk to fill the file with zeros first.
        {"file-allocation", "none"},
        // Only the given address is ever used: a reply that is a torrent or a metalink is
        // saved as the file asked for, never followed to other sources or other files.
        {"follow-torrent", "false"},
        {"follow-metalink", "false"},
        // The file's time stays the time it was written (and a file in the way keeps its
        // own).
        {"remote-time", "false"},
    };
    addRetryOptions(options, retry);
    return options;
}

// `fileName`: the name to write; empty lets aria2 name the file after the reply. Only
// what differs from the session's options is given.
aria2::KeyVals transferOptions(const TaskRequest& request, const std::string& fileName, bool probe,
                               const RetryPolicy& sessionRetry) {
    aria2::KeyVals options = {{"dir", request.folder}};
    // The probe sends HEAD for the reply's length, and no body; it needs "continue" to
    // get as far as that with a shorter file in the way.
    if (probe)
        options.insert(options.end(), {{"continue", "true"}, {"dry-run", "true"}});
    // The retry policy can change between two transfers (tests shorten it).
    if (const RetryPolicy retry = currentRetryPolicy(); retry != sessionRetry)
        addRetryOptions(options, retry);
    if (!fileName.empty())
        options.emplace_back("out", fileName);
    if (!request.referrer.empty())
        options.emplace_back("header", "Referer: " + request.referrer);
    if (!request.cookies.empty())
        options.emplace_back("header", "Cookie: " + request.cookies);
    return options;
}

// The scheme in lower case: aria2 knows "http" but not "HTTP", while the two are the
// same scheme.
std::string sessionAddress(std::string url) {
    const auto colon = url.find("://");
    if (colon != std::string::npos)
        std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), url.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return url;
}

// A write to a connection the server has closed must fail with EPIPE on this thread,
// not end the host program: the session installs no signal handlers of its own.
void blockBrokenPipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool ensureFolder(const std::string& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    return fs::is_directory(folder, error);
}

enum class NameInUse {
    free,        // nothing of that name
    engineFile,  // a file with its control file beside it
    foreignFile, // a regular file without control file
    other,       // a folder, a link or anything else: never written through
};

NameInUse whatUses(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (status.type() == fs::file_type::not_found)
        return NameInUse::free;
    if (error || status.type() != fs::file_type::regular)
        return NameInUse::other;
    fs::path control = file;
    control += partialFiles::control;
    return fs::exists(fs::symlink_status(control, error)) ? NameInUse::engineFile
                                                          : NameInUse::foreignFile;
}

// An empty file beside a record of the engine's: a transfer that was cut off before
// aria2 wrote its control file (which comes before the first data).
bool isEmptyLeftover(const std::string& file) {
    std::error_code error;
    return fs::file_size(file, error) == 0 && !error &&
           fs::exists(fs::symlink_status(sideFile(file, partialFiles::record), error));
}

std::int32_t usableConnectionsFor(std::int64_t totalBytes) {
    if (totalBytes <= 0)
        return connectionsPerFile;
    // A range is split only while both halves keep the smallest piece.
    const std::int64_t pieces = totalBytes / smallestPiece;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(pieces, 1, connectionsPerFile));
}

bool completedFileInPlace(const std::string& path, std::int64_t totalBytes) {
    std::error_code error;
    if (path.empty() || !fs::is_regular_file(path, error))
        return false;
    const auto size = fs::file_size(path, error);
    if (error || static_cast<std::int64_t>(size) != totalBytes)
        return false;
    return !fs::exists(sideFile(path, partialFiles::control), error);
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    closeSession(true);
    // A task of the next engine may take up the same files at once.
    releaseLocks();
    try {
        board_->markFinished();
    } catch (...) {
        // Nobody can be told; XL_UnInit gives up waiting after its deadline.
    }
}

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
    letGoOfSettledFiles();
    publishChanged();
}

// Now while a transfer is in the session; otherwise when a transfer waiting to be tried
// again or a finished one being checked needs looking at.
EngineThread::Clock::time_point EngineThread::nextWake() const {
    const auto now = Clock::now();
    auto wake = now + idleWait;
    for (const std::int32_t handle : live_) {
        const Transfer& transfer = transfers_.at(handle);
        if (transfer.inSession || needsAdding(transfer))
            return now;
        if (transfer.retryDue && transfer.wantRunning)
            wake = std::min(wake, *transfer.retryDue);
        if (transfer.completionDeadline)
            wake = std::min(wake, now + completionRecheck);
    }
    return wake;
}

void EngineThread::apply(const TaskCommand& command) {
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
    live_.insert(command.handle);
    transfer.appliedSeq = command.seq;
    transfer.changed = true;
    transfer.wantRunning = command.kind == TaskCommand::Kind::start;
    if (!transfer.wantRunning)
        return;
    transfer.facts.bytesArrived = false;
    transfer.lastCompleted = -1;
    transfer.probedUnnamed = false;
    transfer.startedOver = false;
    if (transfer.facts.phase == TransferPhase::failed)
        transfer.retryRequested = true;
}

bool EngineThread::needsAdding(const Transfer& transfer) const {
    if (!transfer.wantRunning || transfer.inSession || transfer.completionDeadline)
        return false;
    const TransferPhase phase = transfer.facts.phase;
    if (transfer.retryDue)
        return phase == TransferPhase::waiting && Clock::now() >= *transfer.retryDue;
    return phase == TransferPhase::notAdded || phase == TransferPhase::paused ||
           (phase == TransferPhase::failed && transfer.retryRequested);
}

// Adds the transfer again after the retry pause; aria2 continues its file from the
// control file it saved as the transfer ended.
void EngineThread::retryAfterPause(Transfer& transfer) {
    leaveSession(transfer);
    transfer.pausing = false;
    transfer.facts.phase = TransferPhase::waiting;
    transfer.facts.bytesPerSecond = 0;
    transfer.facts.activeConnections = 0;
    transfer.retryDue = Clock::now() + std::chrono::seconds(currentRetryPolicy().retryWaitSeconds);
}

// A transfer aria2 gave up on. `serverLength` and `completedBytes` are aria2's last
// figures of it.
//
// aria2 retries a reset, cut or timed-out connection and a 502, 503 or 504 reply itself,
// up to the tries of the retry policy, but gives up at once on any other unexpected
// reply, a 500 among them. Those are tried again here, after the same pause and up to
// the same number of tries. (aria2 reports a 403 the same way, so a refusal costs the
// retries too before the task fails.) A transfer that brought bytes the file did not
// have before fails only after that many tries without any: trouble that comes and goes
// ends the task only when it keeps the file from growing, whatever order it comes in.
void EngineThread::handleFailure(Transfer& transfer, int aria2Status, std::int64_t serverLength,
                                 std::int64_t completedBytes) {
    leaveSession(transfer);
    // aria2 refuses to continue a file whose control file gives another length than the
    // server's reply (a file that changed on the server), and fails on a control file it
    // cannot read before it has taken up a byte of the file. Either starts over once.
    const bool refusedToContinue =
        transfer.continuing && !transfer.startedOver &&
        (aria2Status == aria2CatchAll || aria2Status == pieceLengthChanged) &&
        ((serverLength > 0 && serverLength != transfer.controlTotal) ||
         completedBytes < transfer.controlFinished);
    if (refusedToContinue) {
        transfer.startedOver = true;
        if (startAfresh(transfer)) {
            transfer.facts.phase = TransferPhase::waiting;
            transfer.retryDue = Clock::now();
        }
        return;
    }
    const bool progress = transfer.mostCompleted > transfer.mostCompletedAtAdd;
    if (progress && isTransient(aria2Status)) {
        transfer.triesMade = 0;
        return retryAfterPause(transfer);
    }
    if (aria2Status == unexpectedReply && transfer.triesMade < currentRetryPolicy().maxTries)
        return retryAfterPause(transfer);
    DlengineFailure code = failureCodeForAria2Status(aria2Status);
    // A full disk can surface as any write failure.
    if (code == DLENGINE_FAILURE_FILE_ERROR && diskIsFull(transfer.request.folder))
        code = DLENGINE_FAILURE_DISK_FULL;
    fail(transfer, code);
}

// Brings the session's view of a transfer in line with what the caller asked for. A
// transfer being taken out for a pause is added again only once it is out.
void EngineThread::steer(std::int32_t handle, Transfer& transfer) {
    if (needsAdding(transfer)) {
        addToSession(handle, transfer);
        return;
    }
    const TransferPhase phase = transfer.facts.phase;
    if (!transfer.wantRunning && transfer.retryDue) {
        // Paused while waiting to try again: nothing is in the session to take out.
        transfer.retryDue.reset();
        transfer.facts.phase = TransferPhase::paused;
        transfer.changed = true;
        return;
    }
    const bool running = phase == TransferPhase::active || phase == TransferPhase::waiting;
    if (!transfer.wantRunning && transfer.inSession && running && !transfer.pausing &&
        aria2::removeDownload(session_, transfer.gid, true) == 0)
        transfer.pausing = true;
}

void EngineThread::addToSession(std::int32_t handle, Transfer& transfer) {
    transfer.triesMade = transfer.retryDue ? transfer.triesMade + 1 : 1;
    transfer.retryDue.reset();
    transfer.retryRequested = false;
    transfer.pausing = false;
    transfer.probing = false;
    transfer.continuing = false;
    transfer.completionDeadline.reset();
    transfer.changed = true;
    if (!ensureFolder(transfer.request.folder))
        return fail(transfer, DLENGINE_FAILURE_BAD_FOLDER);
    if (!openSession())
        return fail(transfer, DLENGINE_FAILURE_ENGINE_UNAVAILABLE);
    // Once aria2 has chosen a name for an unnamed task, a later addition keeps it.
    const std::string name =
        transfer.request.fileName.empty() ? baseName(transfer.path) : transfer.request.fileName;
    transfer.source = sourceOf(transfer.request.url);
    AddKind kind = AddKind::download;
    transfer.nameWasFree = false;
    if (!name.empty()) {
        transfer.path = (fs::path(transfer.request.folder) / name).string();
        const std::optional<AddKind> claimed = claimFile(transfer);
        if (!claimed)
            return; // failed
        kind = *claimed;
    }
    aria2::A2Gid gid = 0;
    // aria2 takes an address it cannot parse without complaint and adds nothing: the
    // download identifier stays 0.
    if (aria2::addUri(
            session_, &gid, {sessionAddress(transfer.request.url)},
            transferOptions(transfer.request, name, kind == AddKind::probe, sessionRetry_)) < 0 ||
        gid == 0)
        return fail(transfer, DLENGINE_FAILURE_BAD_ADDRESS);
    transfer.mostCompletedAtAdd = transfer.mostCompleted;
    transfer.nextKeep = Clock::now() + keepPeriod;
    // aria2 looks at its queue only after a wait for network events of up to a second
    // when nothing else is running. Pausing a queued download makes its next round wait
    // for nothing; releasing it again right away leaves it queued, so that the next
    // round starts it.
    if (aria2::pauseDownload(session_, gid, false) == 0)
        aria2::unpauseDownload(session_, gid);
    transfer.gid = gid;
    transfer.inSession = true;
    transfer.probing = kind == AddKind::probe;
    handleOfGid_[gid] = handle;
    transfer.facts.phase = TransferPhase::waiting;
    transfer.facts.failure = DLENGINE_FAILURE_NONE;
}

// Gets the file's name ready for the transfer; gives nothing when it failed the transfer
// or has it wait for the file.
// A file the engine did not make is only probed, and needs no lock; any other takes the
// writer lock first, and is then looked at again, since another writer may have changed
// it until then.
std::optional<EngineThread::AddKind> EngineThread::claimFile(Transfer& transfer) {
    const auto wouldProbe = [&transfer](NameInUse use) {
        return use == NameInUse::foreignFile && !transfer.madeFile &&
               !isEmptyLeftover(transfer.path);
    };
    NameInUse use = whatUses(transfer.path);
    if (use == NameInUse::other) {
        fail(transfer, DLENGINE_FAILURE_NOT_A_FILE);
        return std::nullopt;
    }
    if (wouldProbe(use))
        return AddKind::probe;
    if (!transfer.lock.held()) {
        switch (transfer.lock.take(transfer.path)) {
        case WriterLock::Outcome::held:
            break;
        case WriterLock::Outcome::takenByOther: {
            // A task of this engine that is letting go of the file (a pause on its way, as
            // when the caller starts a new task of the same file) is waited for.
            const Transfer* holder = lockHolder(transfer.path);
            if (holder && !holder->wantRunning)
                waitForFile(transfer);
            else
                fail(transfer,
                     holder ? DLENGINE_FAILURE_FILE_EXISTS : DLENGINE_FAILURE_ANOTHER_WRITER);
            return std::nullopt;
        }
        case WriterLock::Outcome::diskFull:
            fail(transfer, DLENGINE_FAILURE_DISK_FULL);
            return std::nullopt;
        case WriterLock::Outcome::notAFile:
            fail(transfer, DLENGINE_FAILURE_NOT_A_FILE);
            return std::nullopt;
        case WriterLock::Outcome::failed:
            fail(transfer, DLENGINE_FAILURE_FILE_ERROR);
            return std::nullopt;
        }
    }
    use = whatUses(transfer.path);
    if (use == NameInUse::other) {
        fail(transfer, DLENGINE_FAILURE_NOT_A_FILE);
        return std::nullopt;
    }
    if (wouldProbe(use)) {
        transfer.lock.release();
        return AddKind::probe;
    }
    if (use == NameInUse::engineFile)
        return continueOrStartOver(transfer);
    // No file, or the engine's own without a control file, which tells nothing of it.
    return startAfresh(transfer);
}

// The engine's partial file is continued when its record names the task's source and a
// sound control file is there, or can be put back from the record's copy; otherwise it
// starts over.
std::optional<EngineThread::AddKind> EngineThread::continueOrStartOver(Transfer& transfer) {
    const std::optional<PartialRecord> record = readPartialRecord(transfer.path);
    if (!record || record->source != transfer.source)
        return startAfresh(transfer);
    const std::string controlPath = sideFile(transfer.path, partialFiles::control);
    std::string control = readSmallFile(controlPath, largestControlFile).value_or("");
    std::optional<ControlFacts> facts = readControlFile(control);
    if (!facts && (facts = readControlFile(record->controlCopy))) {
        control = record->controlCopy;
        if (!written(transfer,
                     replaceFile(controlPath, sideFile(transfer.path, partialFiles::recordTemp),
                                 control)))
            return std::nullopt;
    }
    // A file shorter than what the control file counts as written lost bytes since.
    std::error_code error;
    const auto size = fs::file_size(transfer.path, error);
    if (!facts || error || static_cast<std::int64_t>(size) < facts->writtenEnd)
        return startAfresh(transfer);
    transfer.continuing = true;
    transfer.controlTotal = facts->totalLength;
    transfer.controlFinished = facts->finishedBytes;
    transfer.mostCompleted = std::max(transfer.mostCompleted, facts->finishedBytes);
    transfer.keptControl = std::move(control);
    // Begun by the engine, in this process or an earlier one.
    transfer.facts.fileCreated = true;
    return AddKind::download;
}

// Clears the name of the file and everything the engine kept beside it, and records the
// task's source for the file about to be begun. Only ever called with the writer lock
// held and for the engine's own files: a file without control file is removed only when
// the engine made it in this process or it is an empty leftover beside a record.
std::optional<EngineThread::AddKind> EngineThread::startAfresh(Transfer& transfer) {
    const std::string& file = transfer.path;
    for (const std::string& path :
         {file, sideFile(file, partialFiles::control), sideFile(file, partialFiles::controlTemp),
          sideFile(file, partialFiles::record), sideFile(file, partialFiles::recordTemp)}) {
        if (!removeFileAt(path)) {
            fail(transfer, DLENGINE_FAILURE_NOT_A_FILE);
            return std::nullopt;
        }
    }
    // The most bytes the file had stays: bytes fetched again after a start over are no
    // progress, so a server that cannot continue a file is not tried for ever.
    transfer.keptControl.clear();
    if (!written(transfer, writePartialRecord(file, {transfer.source, {}})))
        return std::nullopt;
    transfer.nameWasFree = true;
    return AddKind::download;
}

// Whether a file of the engine's beside the download was written; a transfer whose file
// could not be fails, for a full disk with its own code.
bool EngineThread::written(Transfer& transfer, WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::written:
        return true;
    case WriteOutcome::diskFull:
        fail(transfer, DLENGINE_FAILURE_DISK_FULL);
        return false;
    case WriteOutcome::failed:
        fail(transfer, DLENGINE_FAILURE_FILE_ERROR);
        return false;
    }
    return false;
}

const EngineThread::Transfer* EngineThread::lockHolder(const std::string& path) const {
    for (const auto& [handle, transfer] : transfers_) {
        if (transfer.lock.held() && transfer.lock.file() == path)
            return &transfer;
    }
    return nullptr;
}

// Looks again for the file's lock shortly; the wait is no try of the transfer.
void EngineThread::waitForFile(Transfer& transfer) {
    transfer.triesMade -= 1;
    transfer.facts.phase = TransferPhase::waiting;
    transfer.retryDue = Clock::now() + fileWaitPeriod;
}

// Copies the transfer's control file into the file's record when it has changed and is
// sound. A copy that cannot be written (the disk is full) leaves the last one in place.
void EngineThread::keepControlCopy(Transfer& transfer) {
    if (!transfer.lock.held() || transfer.path.empty())
        return;
    const auto control =
        readSmallFile(sideFile(transfer.path, partialFiles::control), largestControlFile);
    if (!control || *control == transfer.keptControl || !readControlFile(*control))
        return;
    if (writePartialRecord(transfer.path, {transfer.source, *control}) == WriteOutcome::written)
        transfer.keptControl = *control;
}

// A transfer that ends before aria2 made its file (a 404, say) leaves no record behind.
void EngineThread::dropOrphanRecord(Transfer& transfer) {
    std::error_code error;
    if (transfer.path.empty() ||
        fs::symlink_status(transfer.path, error).type() != fs::file_type::not_found)
        return;
    for (std::string_view suffix : {partialFiles::record, partialFiles::recordTemp})
        removeFileAt(sideFile(transfer.path, suffix));
}

// The file is complete: what the engine kept beside it goes. (A temporary record is left
// only by a crash in the middle of writing one; the next write, or the next start of the
// file, removes it.)
void EngineThread::forgetRecord(Transfer& transfer) {
    transfer.keptControl.clear();
    if (transfer.path.empty())
        return;
    for (std::string_view suffix : {partialFiles::record, partialFiles::controlTemp})
        removeFileAt(sideFile(transfer.path, suffix));
}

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
    session_ = aria2::sessionNew(sessionOptions(sessionRetry_), config);
    lastRefresh_ = Clock::now();
    return session_ != nullptr;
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
        if (transfer.inSession)
            fail(transfer, DLENGINE_FAILURE_ENGINE_UNAVAILABLE);
    }
    closeSession(false);
}

// Reads the session's figures of the transfers it reported an event for, of those whose
// first bytes are awaited, and of all of them every refresh period.
void EngineThread::refreshLive() {
    const auto now = Clock::now();
    const bool periodic = now - lastRefresh_ >= refreshPeriod;
    if (periodic)
        lastRefresh_ = now;
    for (const std::int32_t handle : live_) {
        Transfer& transfer = transfers_.at(handle);
        if (transfer.completionDeadline) {
            checkCompletion(transfer);
            continue;
        }
        if (!transfer.inSession || !session_)
            continue;
        const bool reported =
            eventsLost_ || std::find(events_.begin(), events_.end(), transfer.gid) != events_.end();
        if (periodic || reported || !transfer.facts.bytesArrived)
            readSession(transfer);
        if (periodic && transfer.inSession && !transfer.probing && now >= transfer.nextKeep) {
            transfer.nextKeep = now + keepPeriod;
            keepControlCopy(transfer);
        }
    }
    events_.clear();
    eventsLost_ = false;
}

void EngineThread::readSession(Transfer& transfer) {
    aria2::DownloadHandle* handle = aria2::getDownloadHandle(session_, transfer.gid);
    if (!handle)
        return fail(transfer, DLENGINE_FAILURE_ENGINE_UNAVAILABLE);
    TaskFacts& facts = transfer.facts;
    transfer.changed = true;
    const aria2::DownloadStatus status = handle->getStatus();
    const std::int64_t totalBytes = handle->getTotalLength();
    const std::int64_t completedBytes = handle->getCompletedLength();
    const std::int32_t bytesPerSecond = handle->getDownloadSpeed();
    const std::int32_t connections = handle->getConnections();
    std::string path;
    if (handle->getNumFiles() > 0)
        path = handle->getFile(1).path;
    const int errorCode = handle->getErrorCode();
    aria2::deleteDownloadHandle(handle);

    if (transfer.probing) {
        // Nothing is fetched: the length is the only figure.
        facts.totalBytes = totalBytes;
        facts.usableConnections = usableConnectionsFor(totalBytes);
        if (status == aria2::DOWNLOAD_COMPLETE)
            return settleProbe(transfer, totalBytes);
        if (status == aria2::DOWNLOAD_ACTIVE || status == aria2::DOWNLOAD_WAITING ||
            status == aria2::DOWNLOAD_PAUSED) {
            facts.phase = TransferPhase::waiting;
            return;
        }
    } else {
        facts.totalBytes = totalBytes;
        facts.completedBytes = completedBytes;
        transfer.mostCompleted = std::max(transfer.mostCompleted, completedBytes);
        facts.bytesPerSecond = bytesPerSecond;
        facts.activeConnections = connections;
        facts.usableConnections = usableConnectionsFor(totalBytes);
        if (!path.empty() && transfer.request.fileName.empty()) {
            transfer.path = path;
            facts.fileName = baseName(path);
        }
    }

    // aria2 refuses a file in the way before it writes a byte. So the file is the engine's
    // own once bytes of the transfer are in it, or, when the name was free as the transfer
    // was added, as soon as it is there at all (a transfer without a name gets one from
    // the reply, which may meet a file only then).
    if (!transfer.madeFile && !transfer.path.empty() &&
        !(status == aria2::DOWNLOAD_ERROR && errorCode == fileInTheWay)) {
        std::error_code error;
        if ((status == aria2::DOWNLOAD_ACTIVE && completedBytes > 0) ||
            (transfer.nameWasFree &&
             fs::is_regular_file(fs::symlink_status(transfer.path, error)))) {
            transfer.madeFile = true;
            facts.fileCreated = true;
            // An unnamed task's file got its name from the reply: from now on it is
            // continued like any other.
            if (transfer.request.fileName.empty())
                writePartialRecord(transfer.path, {transfer.source, {}});
        }
    }

    switch (status) {
    case aria2::DOWNLOAD_ACTIVE:
        facts.phase = TransferPhase::active;
        if (facts.bytesPerSecond > 0 ||
            (transfer.lastCompleted >= 0 && facts.completedBytes > transfer.lastCompleted))
            facts.bytesArrived = true;
        transfer.lastCompleted = facts.completedBytes;
        break;
    case aria2::DOWNLOAD_WAITING:
    case aria2::DOWNLOAD_PAUSED:
        facts.phase = TransferPhase::waiting;
        break;
    case aria2::DOWNLOAD_COMPLETE:
        leaveSession(transfer);
        transfer.completionDeadline = Clock::now() + completionPatience;
        checkCompletion(transfer);
        break;
    case aria2::DOWNLOAD_ERROR:
        leaveSession(transfer);
        if (errorCode == fileInTheWay && !transfer.probing && !transfer.probedUnnamed &&
            transfer.request.fileName.empty() && !transfer.path.empty()) {
            // aria2 named an unnamed task's file after the reply, and found a file of that
            // name in the way: now that the name is known, its length decides.
            transfer.probedUnnamed = true;
            transfer.facts.phase = TransferPhase::waiting;
            transfer.retryDue = Clock::now();
        } else {
            handleFailure(transfer, errorCode, totalBytes, completedBytes);
        }
        break;
    case aria2::DOWNLOAD_REMOVED:
        if (transfer.pausing) {
            leaveSession(transfer);
            facts.phase = TransferPhase::paused;
            facts.bytesPerSecond = 0;
            facts.activeConnections = 0;
            transfer.pausing = false;
        } else {
            fail(transfer, DLENGINE_FAILURE_OTHER_ERROR);
        }
        break;
    }
}

// The server's length is known for a file the engine did not make: the same length means
// the file is already complete, anything else (or no length) leaves it alone and fails.
void EngineThread::settleProbe(Transfer& transfer, std::int64_t serverLength) {
    leaveSession(transfer);
    transfer.probing = false;
    TaskFacts& facts = transfer.facts;
    const NameInUse use = whatUses(transfer.path);
    if (use == NameInUse::free || use == NameInUse::engineFile) {
        // The file went away, or became the engine's, meanwhile: fetch it as usual.
        facts.phase = TransferPhase::waiting;
        transfer.retryDue = Clock::now();
        return;
    }
    std::error_code error;
    const auto size = fs::file_size(transfer.path, error);
    if (use == NameInUse::foreignFile && !error && serverLength > 0 &&
        static_cast<std::int64_t>(size) == serverLength) {
        // A record left beside it belonged to a transfer that was cut off as it ended.
        forgetRecord(transfer);
        facts.phase = TransferPhase::complete;
        facts.totalBytes = serverLength;
        facts.completedBytes = serverLength;
        facts.bytesPerSecond = 0;
        facts.activeConnections = 0;
        facts.fileCreated = false;
        return;
    }
    fail(transfer, DLENGINE_FAILURE_FOREIGN_FILE);
}

// Finished means the whole file under its final name, with no control file left over.
void EngineThread::checkCompletion(Transfer& transfer) {
    TaskFacts& facts = transfer.facts;
    transfer.changed = true;
    facts.bytesPerSecond = 0;
    facts.activeConnections = 0;
    if (completedFileInPlace(transfer.path, facts.totalBytes)) {
        facts.phase = TransferPhase::complete;
        facts.completedBytes = facts.totalBytes;
        facts.fileCreated = true;
        transfer.madeFile = true;
        transfer.completionDeadline.reset();
        forgetRecord(transfer);
    } else if (Clock::now() >= *transfer.completionDeadline) {
        fail(transfer, DLENGINE_FAILURE_UNFINISHED_FILE);
    }
}

void EngineThread::leaveSession(Transfer& transfer) {
    if (transfer.inSession)
        handleOfGid_.erase(transfer.gid);
    transfer.inSession = false;
}

void EngineThread::fail(Transfer& transfer, DlengineFailure code) {
    leaveSession(transfer);
    transfer.facts.phase = TransferPhase::failed;
    transfer.facts.failure = code;
    transfer.facts.bytesPerSecond = 0;
    transfer.facts.activeConnections = 0;
    transfer.pausing = false;
    transfer.probing = false;
    transfer.completionDeadline.reset();
    transfer.retryDue.reset();
    transfer.changed = true;
}

// A transfer that cannot change without a command (finished, failed or paused) lets go
// of its file before that is published, so that whoever reads the news may take the
// file up at once.
void EngineThread::letGoOfSettledFiles() {
    for (const std::int32_t handle : live_) {
        Transfer& transfer = transfers_.at(handle);
        const bool settled = !transfer.inSession && !transfer.completionDeadline &&
                             !transfer.retryDue && !needsAdding(transfer);
        if (settled && transfer.lock.held()) {
            dropOrphanRecord(transfer);
            transfer.lock.release();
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
        const bool settled = !transfer.inSession && !transfer.completionDeadline &&
                             !transfer.retryDue && !needsAdding(transfer);
        justSettled_ = justSettled_ || settled;
        it = settled ? live_.erase(it) : std::next(it);
    }
}

// Something failed that the engine cannot reason about (no memory, or aria2 threw): the
// transfers in the session end as failed, the session is let go, and later tasks get a
// new one.
void EngineThread::recoverFromFault() noexcept {
    try {
        for (const std::int32_t handle : live_) {
            Transfer& transfer = transfers_.at(handle);
            if (transfer.inSession)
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
        entry.second.lock.release();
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
    for (const std::int32_t handle : live_) {
        const auto found = transfers_.find(handle);
        if (found == transfers_.end())
            continue;
        Transfer& transfer = found->second;
        // Whatever was still in the session is out of it now; a start adds it again.
        if (transfer.inSession) {
            transfer.inSession = false;
            transfer.pausing = false;
            transfer.probing = false;
            transfer.facts.phase = TransferPhase::paused;
            transfer.facts.bytesPerSecond = 0;
            transfer.facts.activeConnections = 0;
            transfer.changed = true;
        }
    }
}
