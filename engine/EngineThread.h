#pragma once
// The one thread that owns the aria2 session and makes every aria2 call (libaria2 is not
// thread-safe). It takes commands from the task board, steers each transfer toward what
// the caller last asked for, drives the session one event round at a time and publishes
// each task's facts back to the board.
//
// The session stays open from the first transfer until the engine shuts down, so that a
// file that follows another one starts at once: opening a session costs several
// milliseconds. The thread drives the session only while a transfer is in it, and waits
// on the board otherwise. While a transfer is in the session, a command is taken up after
// the current event round, which lasts until network events arrive: at most a second,
// when no data flows. A pause takes the transfer out of the session, leaving its file
// and control file behind, and resuming adds it again. A task asked to follow another
// (TaskBoard::follow) is started the moment that one ends; its request goes out before
// the ended one lets go of its file and is published.
//
// The engine never writes into a file it did not make. A file is the engine's when its
// control file (aria2's "<name>.aria2") stands beside it, or when the engine created it
// in this process. A file of the task's name without either is only compared with the
// server's length, which a request without body (HEAD) fetches: the same length finishes
// the task without writing anything, any other length fails it with
// DLENGINE_FAILURE_FOREIGN_FILE.
//
// A file the engine writes is never written by anyone else at the same time: a transfer
// holds the file's writer lock (FileClaim, WriterLock) from the moment it is added until
// it settles.
// A partial file is continued only with bytes of the video it was begun with: its record
// (PartialFiles.h) names the address its bytes come from, and a partial of another
// address, or of none, starts over. So does one whose control file is broken and cannot
// be put back from the copy in the record, or whose length on the server changed. The
// record keeps a copy of the control file, taken once a second, because aria2 empties
// the control file when the disk is full: the next task puts it back and continues.

// The pieces: SessionOptions (what aria2 is told), FileClaim (a transfer's hold on its
// file), RetryRules (whether and when a failed try is tried again), TransferStage (where
// a transfer stands, and the moves between stages; moveTo() is the only place that
// changes a stage), OwnRequest (the engine's own requests beside aria2's: asking an
// address after a failed try, and EndConfirmation, confirming the end of a body that
// had no length).

#include "engine/ControlFileWatch.h"
#include "engine/FileClaim.h"
#include "engine/FolderListing.h"
#include "engine/OwnRequest.h"
#include "engine/RetryPolicy.h"
#include "engine/RetryRules.h"
#include "engine/TaskBoard.h"
#include "engine/TransferStage.h"

#include <aria2/aria2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class EngineThread final {
public:
    explicit EngineThread(std::shared_ptr<TaskBoard> board);
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;

    // The thread's body: returns after the board asked for shutdown and the session has
    // saved its control files and closed. Lets no exception out.
    void run() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    // What the session was given for a transfer.
    enum class AddKind {
        fetch, // no file of the name, or the engine's own partial with its control file
        probe, // a file the engine did not make is in the way: only ask for its length
    };

    struct Transfer {
        TaskRequest request;
        bool wantRunning = false;    // the caller's last word: started, or paused
        bool retryRequested = false; // a start given while failed: add it anew
        TransferStage stage = TransferStage::idle;
        Clock::time_point due{}; // with retryDue and confirming
        AddKind added = AddKind::fetch;
        aria2::A2Gid gid = 0; // names a download of the open session while in it
        FileClaim file;
        // Since the caller's last start.
        int triesMade = 0;        // additions to a session
        bool lookedAgain = false; // a file aria2 found in the way was looked at again
        bool startedOver = false; // a continued file was begun anew
        std::int64_t lastCompleted = -1;
        // The most bytes the file has had, and that figure when the transfer was last
        // added: a failure after more bytes arrived does not use up a try.
        std::int64_t mostCompleted = 0;
        std::int64_t mostCompletedAtAdd = 0;
        // In the last addition: a reply's length was known (seen in the session's
        // figures or by the control file aria2 wrote), or bytes came without one.
        bool lengthKnown = false;
        bool lengthUnknown = false;
        // The engine's own request of the transfer (asking, confirming), and the try it
        // judges once the answer is in.
        OwnRequest own;
        FailedTry pendingTry;
        TaskFacts facts;
        std::uint64_t appliedSeq = 0;
        bool changed = false; // facts or appliedSeq not yet published
    };

    // aria2's figures of one download, read in one go.
    struct SessionFigures {
        aria2::DownloadStatus status = aria2::DOWNLOAD_ERROR;
        std::int64_t totalBytes = 0;
        std::int64_t completedBytes = 0;
        std::int32_t bytesPerSecond = 0;
        std::int32_t connections = 0;
        std::string path;
        int errorCode = 0;
    };

    // The thread's rounds.
    void step();
    Clock::time_point nextWake() const;
    void apply(const TaskCommand& command);
    void steer(std::int32_t handle, Transfer& transfer);
    bool needsAdding(const Transfer& transfer) const;
    bool hasSettled(const Transfer& transfer) const;
    bool startFollower();
    void letGoOfSettledFiles();
    void publishChanged();

    // Moves between stages.
    void moveTo(Transfer& transfer, TransferStage stage, Clock::time_point due = {});
    void enterSession(std::int32_t handle, Transfer& transfer, aria2::A2Gid gid, AddKind kind);
    void awaitRetry(Transfer& transfer, Clock::time_point due);
    void settlePaused(Transfer& transfer);
    void settleComplete(Transfer& transfer);
    void fail(Transfer& transfer, DlengineFailure code);

    // Adding a transfer to the session.
    void addToSession(std::int32_t handle, Transfer& transfer);
    std::optional<AddKind> claimFile(Transfer& transfer, const std::string& name,
                                     FolderListing* listing);
    const Transfer* lockHolder(const std::string& path) const;
    void waitForFile(Transfer& transfer);

    // Following the session.
    bool openSession();
    void runSessionOnce();
    void refreshLive();
    void readSession(Transfer& transfer);
    bool takeProbeFigures(Transfer& transfer, const SessionFigures& figures);
    void takeFetchFigures(Transfer& transfer, const SessionFigures& figures);
    void noteFileMade(Transfer& transfer, const SessionFigures& figures);
    void followStatus(Transfer& transfer, const SessionFigures& figures);
    void onSessionError(Transfer& transfer, const SessionFigures& figures);
    void handleFailure(Transfer& transfer, const SessionFigures& figures);
    void settleProbe(Transfer& transfer, std::int64_t serverLength);
    // The completion step: aria2 has finished, and the file is confirmed.
    void beginConfirming(Transfer& transfer);
    void checkCompletion(Transfer& transfer);
    void startEndConfirmation(Transfer& transfer);
    void takeEndConfirmation(Transfer& transfer);
    // Wakes this thread when an own request's answer is in.
    std::function<void()> wakeForAnswer() const;
    // A failed try whose address the engine asks itself before judging it.
    void askAddress(Transfer& transfer);
    void takeAddressAnswer(Transfer& transfer);
    void judgeTry(Transfer& transfer, const FailedTry& tried);
    static RangeRequest ownRequestOf(const Transfer& transfer);
    static DlengineFailure failureOf(const Transfer& transfer, int aria2Status);

    // Faults and the end.
    void recoverFromFault() noexcept;
    void closeSession(bool halt) noexcept;
    void releaseLocks() noexcept;
    void applySpeedLimit();

    static int onDownloadEvent(aria2::Session* session, aria2::DownloadEvent event,
                               aria2::A2Gid gid, void* self);

    std::shared_ptr<TaskBoard> board_;
    SaveFolders folders_;           // what each save folder holds, read once for a run of tasks
    ControlFileWatch controlFiles_; // which finished files had a reply of known length
    aria2::Session* session_ = nullptr;
    RetryPolicy sessionRetry_;           // the retry policy of the open session's options
    std::int64_t sessionSpeedLimit_ = 0; // the speed limit the open session has
    std::map<std::int32_t, Transfer> transfers_;
    // Handles of the transfers that may still change without a command: in the session,
    // waiting to be added, or being checked. Finished ones are not looked at again.
    std::set<std::int32_t> live_;
    std::map<aria2::A2Gid, std::int32_t> handleOfGid_;
    // Downloads aria2 reported an event for during the last round.
    std::vector<aria2::A2Gid> events_;
    bool eventsLost_ = false; // an event could not be recorded: look at every transfer
    Clock::time_point lastRefresh_{};
    // A transfer has just settled (finished, failed or paused): the caller's next command
    // is likely on its way.
    bool justSettled_ = false;
};
