// How the engine thread follows a transfer in the session: aria2's figures of it, its
// statuses, a try that failed, a probe's finding, and the completion step that confirms
// a finished file.

#include "engine/EngineThread.h"

#include "engine/EndConfirmation.h"
#include "engine/PartialFiles.h"
#include "engine/RetryRules.h"
#include "engine/SessionOptions.h"

#include <algorithm>

namespace {

// The figures of a running transfer are published this often. Its first bytes and its
// end are published as soon as the event round that brought them is over.
constexpr auto refreshPeriod = std::chrono::milliseconds(20);
// Once aria2 has finished a transfer, its file is looked at for this long, until it
// stands complete under its name with no control file.
constexpr auto completionPatience = std::chrono::seconds(2);

// A file without control file in the way: aria2 refuses it before it writes a byte.
constexpr int fileInTheWay = 13;

std::int32_t usableConnectionsFor(std::int64_t totalBytes) {
    if (totalBytes <= 0)
        return connectionsPerFile;
    // A range is split only while both halves keep the smallest piece.
    const std::int64_t pieces = totalBytes / smallestPiece;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(pieces, 1, connectionsPerFile));
}

} // namespace

// Reads the session's figures of the transfers it reported an event for, of those whose
// first bytes are awaited, and of all of them every refresh period.
void EngineThread::refreshLive() {
    const auto now = Clock::now();
    const bool periodic = now - lastRefresh_ >= refreshPeriod;
    if (periodic)
        lastRefresh_ = now;
    for (const std::int32_t handle : live_) {
        Transfer& transfer = transfers_.at(handle);
        if (transfer.stage == TransferStage::confirming) {
            checkCompletion(transfer);
            continue;
        }
        if (transfer.stage == TransferStage::asking) {
            if (transfer.own.ready())
                takeAddressAnswer(transfer);
            continue;
        }
        if (!isInSession(transfer.stage) || !session_)
            continue;
        const bool reported =
            eventsLost_ || std::find(events_.begin(), events_.end(), transfer.gid) != events_.end();
        if (periodic || reported || !transfer.facts.bytesArrived)
            readSession(transfer);
        if (periodic && isInSession(transfer.stage) && transfer.added == AddKind::fetch)
            transfer.file.keepControlCopyIfDue(now);
    }
    events_.clear();
    eventsLost_ = false;
}

void EngineThread::readSession(Transfer& transfer) {
    aria2::DownloadHandle* handle = aria2::getDownloadHandle(session_, transfer.gid);
    if (!handle)
        return fail(transfer, DLENGINE_FAILURE_ENGINE_UNAVAILABLE);
    SessionFigures figures;
    figures.status = handle->getStatus();
    figures.totalBytes = handle->getTotalLength();
    figures.completedBytes = handle->getCompletedLength();
    figures.bytesPerSecond = handle->getDownloadSpeed();
    figures.connections = handle->getConnections();
    if (handle->getNumFiles() > 0)
        figures.path = handle->getFile(1).path;
    figures.errorCode = handle->getErrorCode();
    aria2::deleteDownloadHandle(handle);

    transfer.changed = true;
    if (transfer.added == AddKind::probe) {
        if (takeProbeFigures(transfer, figures))
            return;
    } else {
        takeFetchFigures(transfer, figures);
    }
    noteFileMade(transfer, figures);
    followStatus(transfer, figures);
}

// Nothing is fetched by a probe: the length is the only figure. True when that settled
// what happens next.
bool EngineThread::takeProbeFigures(Transfer& transfer, const SessionFigures& figures) {
    TaskFacts& facts = transfer.facts;
    facts.totalBytes = figures.totalBytes;
    facts.usableConnections = usableConnectionsFor(figures.totalBytes);
    switch (figures.status) {
    case aria2::DOWNLOAD_COMPLETE:
        settleProbe(transfer, figures.totalBytes);
        return true;
    case aria2::DOWNLOAD_ACTIVE:
    case aria2::DOWNLOAD_WAITING:
    case aria2::DOWNLOAD_PAUSED:
        facts.phase = TransferPhase::waiting;
        return true;
    case aria2::DOWNLOAD_ERROR:
    case aria2::DOWNLOAD_REMOVED:
        return false;
    }
    return false;
}

void EngineThread::takeFetchFigures(Transfer& transfer, const SessionFigures& figures) {
    TaskFacts& facts = transfer.facts;
    facts.totalBytes = figures.totalBytes;
    facts.completedBytes = figures.completedBytes;
    transfer.mostCompleted = std::max(transfer.mostCompleted, figures.completedBytes);
    facts.bytesPerSecond = figures.bytesPerSecond;
    facts.activeConnections = figures.connections;
    facts.usableConnections = usableConnectionsFor(figures.totalBytes);
    // aria2 tells a reply without a length only by the length it gives while the bytes
    // come: none. Once it has finished, it gives the bytes it got.
    if (figures.status == aria2::DOWNLOAD_ACTIVE) {
        transfer.lengthKnown = transfer.lengthKnown || figures.totalBytes > 0;
        transfer.lengthUnknown =
            transfer.lengthUnknown || (figures.totalBytes == 0 && figures.completedBytes > 0);
    }
    if (!figures.path.empty() && transfer.request.fileName.empty()) {
        transfer.file.setPath(figures.path);
        facts.fileName = fileNameOf(figures.path);
    }
}

void EngineThread::noteFileMade(Transfer& transfer, const SessionFigures& figures) {
    if (figures.status == aria2::DOWNLOAD_ERROR && figures.errorCode == fileInTheWay)
        return;
    const bool bytesWritten =
        figures.status == aria2::DOWNLOAD_ACTIVE && figures.completedBytes > 0;
    // Without bytes, the file is looked for only as the transfer leaves the session.
    const bool leaving =
        figures.status == aria2::DOWNLOAD_ERROR || figures.status == aria2::DOWNLOAD_REMOVED;
    if (!transfer.file.turnedOut(bytesWritten, leaving))
        return;
    transfer.file.noteMade(transfer.request.fileName.empty());
    transfer.facts.fileCreated = true;
}

void EngineThread::followStatus(Transfer& transfer, const SessionFigures& figures) {
    TaskFacts& facts = transfer.facts;
    switch (figures.status) {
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
        beginConfirming(transfer);
        break;
    case aria2::DOWNLOAD_ERROR:
        onSessionError(transfer, figures);
        break;
    case aria2::DOWNLOAD_REMOVED:
        if (transfer.stage == TransferStage::pausing)
            settlePaused(transfer);
        else
            fail(transfer, DLENGINE_FAILURE_OTHER_ERROR);
        break;
    }
}

void EngineThread::onSessionError(Transfer& transfer, const SessionFigures& figures) {
    if (figures.errorCode == fileInTheWay && transfer.added == AddKind::fetch &&
        !transfer.lookedAgain && !transfer.file.path().empty() &&
        (transfer.request.fileName.empty() || transfer.file.listedFree())) {
        // aria2 named an unnamed task's file after the reply, or a file appeared where
        // the folder's listing had none, and aria2 found it in the way: looked at on the
        // disk, its length decides.
        transfer.lookedAgain = true;
        transfer.file.lookAgain();
        return awaitRetry(transfer, Clock::now());
    }
    handleFailure(transfer, figures);
}

// A transfer aria2 gave up on: begun anew, tried again or failed (RetryRules.h); after
// an unexpected reply or a 503, once the engine has asked the address itself.
void EngineThread::handleFailure(Transfer& transfer, const SessionFigures& figures) {
    const FileClaim& file = transfer.file;
    FailedTry tried;
    tried.aria2Status = figures.errorCode;
    tried.serverLength = figures.totalBytes;
    tried.completedBytes = figures.completedBytes;
    tried.continuing = file.continuing();
    tried.startedOver = transfer.startedOver;
    tried.controlTotal = file.controlTotal();
    tried.controlFinished = file.controlFinished();
    tried.progressed = transfer.mostCompleted > transfer.mostCompletedAtAdd;
    tried.triesMade = transfer.triesMade;
    if (asksAddressAfter(figures.errorCode)) {
        transfer.pendingTry = tried;
        return askAddress(transfer);
    }
    judgeTry(transfer, tried);
}

void EngineThread::judgeTry(Transfer& transfer, const FailedTry& tried) {
    const RetryVerdict verdict = judgeFailedTry(tried, currentRetryPolicy());
    switch (verdict.action) {
    case RetryVerdict::Action::startOver: {
        // The most bytes the file had stays: bytes fetched again after a start over are
        // no progress, so a server that cannot continue a file is not tried for ever.
        transfer.startedOver = true;
        const FileClaim::Result begun = transfer.file.startOver();
        if (begun.outcome != FileClaim::Outcome::fetch)
            return fail(transfer, begun.failure);
        return awaitRetry(transfer, Clock::now());
    }
    case RetryVerdict::Action::retry:
        if (verdict.freshTries)
            transfer.triesMade = 0;
        return awaitRetry(transfer, Clock::now() + verdict.pause);
    case RetryVerdict::Action::fail:
        return fail(transfer, verdict.failure != DLENGINE_FAILURE_NONE
                                  ? verdict.failure
                                  : failureOf(transfer, tried.aria2Status));
    }
}

// The code of a try that failed for good with aria2's status; through a proxy, the proxy
// is asked whether it was to blame.
DlengineFailure EngineThread::failureOf(const Transfer& transfer, int aria2Status) {
    return failureOfTry(aria2Status, transfer.request.folder, transfer.request.proxy,
                        transfer.request.url);
}

RangeRequest EngineThread::ownRequestOf(const Transfer& transfer) {
    RangeRequest request;
    request.url = sessionAddress(transfer.request.url);
    request.referrer = transfer.request.referrer;
    request.cookies = transfer.request.cookies;
    request.proxy = transfer.request.proxy;
    request.timeout = std::chrono::seconds(currentRetryPolicy().timeoutSeconds);
    return request;
}

// aria2 keeps the status of a reply it gave up on in its log only: the engine asks for
// the first byte itself, out of the session, and judges the try by that reply.
void EngineThread::askAddress(Transfer& transfer) {
    moveTo(transfer, TransferStage::asking);
    transfer.facts.phase = TransferPhase::waiting;
    stopMoving(transfer.facts);
    transfer.changed = true;
    RangeRequest request = ownRequestOf(transfer);
    request.oneByte = true;
    transfer.own.start(
        [request](const std::atomic<bool>& cancel, std::atomic<std::int64_t>&) {
            RangeRequest asked = request;
            asked.cancel = &cancel;
            OwnAnswer answer;
            answer.reply = askRange(asked);
            return answer;
        },
        wakeForAnswer());
}

void EngineThread::takeAddressAnswer(Transfer& transfer) {
    const RangeReply reply = transfer.own.take().reply;
    FailedTry tried = transfer.pendingTry;
    // A refusal by the proxy is no refusal of the address.
    if (reply.fromProxy) {
        return fail(transfer, DLENGINE_FAILURE_PROXY_REFUSED);
    }
    tried.askedStatus = reply.status;
    tried.retryAfter = reply.retryAfter;
    judgeTry(transfer, tried);
}

// The server's length is known for a file the engine did not make: the same length means
// the file is already complete, anything else (or no length) leaves it alone and fails.
void EngineThread::settleProbe(Transfer& transfer, std::int64_t serverLength) {
    switch (transfer.file.probeFinding(serverLength)) {
    case FileClaim::ProbeFinding::nameFreed:
        // Fetched as usual after all.
        return awaitRetry(transfer, Clock::now());
    case FileClaim::ProbeFinding::sameLength:
        transfer.facts.totalBytes = serverLength;
        transfer.facts.fileCreated = false;
        return settleComplete(transfer);
    case FileClaim::ProbeFinding::otherFile:
        return fail(transfer, DLENGINE_FAILURE_FOREIGN_FILE);
    }
}

// aria2 has finished the transfer; it is complete once its file is confirmed.
void EngineThread::beginConfirming(Transfer& transfer) {
    moveTo(transfer, TransferStage::confirming, Clock::now() + completionPatience);
    checkCompletion(transfer);
}

// Finished means the whole file under its final name, with no control file left over,
// and, for a body that ended with its connection, its end confirmed by the server.
void EngineThread::checkCompletion(Transfer& transfer) {
    stopMoving(transfer.facts);
    transfer.changed = true;
    if (transfer.own.running()) {
        if (transfer.own.ready())
            return takeEndConfirmation(transfer);
        transfer.facts.completedBytes =
            transfer.own.progress() + transfer.pendingTry.completedBytes;
        transfer.facts.totalBytes =
            std::max(transfer.facts.totalBytes, transfer.facts.completedBytes);
        return;
    }
    if (!transfer.lengthKnown && !transfer.lengthUnknown &&
        controlFiles_.takeWritten(transfer.file.path()))
        transfer.lengthKnown = true;
    const bool needsConfirming = transfer.lengthUnknown || !transfer.lengthKnown;
    if (needsConfirming && transfer.added == AddKind::fetch &&
        transfer.file.completeInPlace(transfer.facts.totalBytes))
        return startEndConfirmation(transfer);
    if (transfer.file.completeInPlace(transfer.facts.totalBytes)) {
        transfer.facts.fileCreated = true;
        transfer.file.noteComplete();
        settleComplete(transfer);
    } else if (Clock::now() >= transfer.due) {
        fail(transfer, DLENGINE_FAILURE_UNFINISHED_FILE);
    }
}

// The body ended with its connection: what lies beyond its end is asked for on the
// side, while the file stays claimed (EndConfirmation.h).
void EngineThread::startEndConfirmation(Transfer& transfer) {
    const std::int64_t bytes = transfer.facts.totalBytes;
    transfer.lengthKnown = true;
    transfer.lengthUnknown = false;
    // The bytes the file had when the confirmation began.
    transfer.pendingTry.completedBytes = bytes;
    const RangeRequest request = ownRequestOf(transfer);
    const std::string path = transfer.file.path();
    const RetryPolicy policy = currentRetryPolicy();
    transfer.own.start(
        [request, path, bytes, policy](const std::atomic<bool>& cancel,
                                       std::atomic<std::int64_t>& progress) {
            return confirmEnd(request, path, bytes, policy, cancel, progress);
        },
        wakeForAnswer());
}

std::function<void()> EngineThread::wakeForAnswer() const {
    return [board = board_] { board->nudge(); };
}

void EngineThread::takeEndConfirmation(Transfer& transfer) {
    const OwnAnswer answer = transfer.own.take();
    if (answer.failure != DLENGINE_FAILURE_NONE)
        return fail(transfer, answer.failure);
    transfer.facts.totalBytes = answer.fileSize;
    transfer.facts.completedBytes = answer.fileSize;
    transfer.mostCompleted = std::max(transfer.mostCompleted, answer.fileSize);
    transfer.facts.fileCreated = true;
    transfer.file.noteComplete();
    settleComplete(transfer);
}
