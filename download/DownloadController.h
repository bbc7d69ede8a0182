#pragma once
// Downloads the rows of the session's download list through the download engine, up to
// N at a time (one by default, one after the other), and owns the engine's life: it
// starts the engine when it is made and stops it when it goes. "下载" starts a pass from
// the current row over the rows not yet done; a file that finishes, is found already
// complete in the folder, or fails is marked in its row and the next row starts at once,
// rows always starting in list order; when no row is left the pass ends with a summary
// of the rows it handled. Rows without an address are marked failed and passed over; a
// full disk ends the pass at the row it cut, since every later file would meet it too
// (the rows running beside it end as they meet it, their files so far kept for the next
// pass).
//
// Which file each row writes, and which rows are done, is the plan's (DownloadPlan); the
// controller runs the pass: it keeps the slots, hands rows to the engine and hears of
// their ends. Everything runs on the session's event thread. While the slots are full,
// the row after them has its task made (RowAhead); with one slot the engine starts that
// task itself the moment the running one ends, with several the first slot to free starts
// it. The rules that need no engine (the rows' places, the summary, the chimes) are in
// PassFigures, the questions for fresh addresses in AddressQuestions. The
// engine's word that a task changed tells the controller of an end: an engine that cannot
// tell is wrapped in an adapter that asks it (PollingEngine), so there is one way to hear
// it. The figures a user reads (size, percentage, speed, sources) are taken by the
// controller's own clock, once a second while tasks are watched. What happens is told
// through the session, in typed values: row outcomes and problems, the download status,
// the pass's end, a refusal.
//
// A signed video address expires: when the server refuses a row's address (403 or 410,
// the engine's DLENGINE_FAILURE_ADDRESS_REFUSED), the row keeps its slot and the source
// of fresh addresses it was given is asked, on a thread of its own, for the lesson's
// address anew, once per refusal; meanwhile the row reads "正在获取新地址". The fresh
// address goes into the row (scrambled, as the parse stores it) and a task on the same
// file continues what the file has. The third refusal in a row without new bytes fails
// the row; a refusal after new bytes counts from one again. Without a source, or for a
// row that does not know its lesson, a refused address fails the row at once.
//
// The commands may be called from any thread, also from a session observer; each
// returns once it has been carried out and its events told.

#include "core/CourseSession.h"
#include "core/DownloadEngine.h"
#include "core/FreshAddressSource.h"
#include "download/AddressQuestions.h"
#include "download/DownloadPlan.h"
#include "download/FolderListings.h"
#include "download/GlobalState.h"
#include "download/PassFigures.h"
#include "download/PollingEngine.h"
#include "download/RowAhead.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class DownloadController final {
public:
    // How many rows may run at once.
    static constexpr int mostJobs = 8;
    // The refusals of a row's address in a row, without new bytes between them, that
    // fail it: the ones before each bring a fresh address.
    static constexpr int refusalsThatFail = 3;

    // Over the engine library, with the records and handle of `state`. `addresses`: where
    // fresh addresses come from once the server refuses a row's (none: such a row fails).
    DownloadController(std::shared_ptr<CourseSession> session, GlobalState& state,
                       std::shared_ptr<FreshAddressSource> addresses = nullptr);
    DownloadController(std::shared_ptr<CourseSession> session,
                       std::unique_ptr<DownloadEngine> engine,
                       std::shared_ptr<FreshAddressSource> addresses = nullptr);
    // Stops the engine, which keeps what an unfinished file needs to be continued.
    ~DownloadController();
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;

    // "下载": refused (DownloadRefused) when the list is empty or the save folder cannot
    // take the files; otherwise a pass from the current row (from the first row once a
    // pass has ended). Tasks still running are stopped first and their rows started again.
    void startDownload();
    // "暂停" / "继续": every running row.
    void pauseClicked();
    // Stops the running tasks so that a later run continues their files, and watches no
    // more. The rows are left as they are.
    void stopRunningTask();
    // How many rows run at once, 1 to mostJobs (clamped); a pass under way fills or
    // empties its slots as rows end.
    void setJobs(int jobs);
    // More rows are still to be added at the end of the list (true while the command line
    // parses): a pass that has handled every row waits for them instead of ending, and
    // starts each as it comes. False again lets the pass end with the list.
    void setRowsToCome(bool more);
    // Limits the speed of all running files together (bytes per second, 0: none), also in
    // a pass under way. False when the engine cannot limit its speed (nothing changes).
    bool setSpeedLimit(std::int64_t bytesPerSecond);

    // What keeps `folder` from taking the downloads ("下载" refuses with it), or nothing.
    // Makes nothing; "下载" makes a missing folder.
    std::optional<DownloadRefusal> folderProblem(const std::string& folder) const;

private:
    using Clock = std::chrono::steady_clock;

    using Slot = PassSlot;
    using Launch = RowLaunch;

    // All on the event thread.
    void open();
    void close();
    void start();
    void pause();
    void stopTasks();
    void changeJobs(int jobs);
    void expectRows(bool more);
    void rowsAdded();
    void fill();
    Launch launchFrom(std::size_t index, bool start);
    std::optional<TaskHandle> launchTask(const std::string& address, const RowFile& file,
                                         DownloadProblem& problem, bool start);
    bool fileInUse(const RowFile& file) const;
    void prepareNext();
    bool engineCanStartNext() const;
    std::optional<Launch> takePrepared();
    void withdrawPrepared();
    void listChanged();
    std::string folderOf(const RowFile& file) const;
    bool launchOwnFileInstead(Slot& slot);
    void markPassedOver(const Launch& launch);
    void showStarted(const Slot& slot);
    void endPass(PassEnd end, std::string proxy = {});
    void lookAt(TaskHandle task);
    void lookSoon(TaskHandle task);
    Slot* slotOf(TaskHandle task);
    void taskEnded(TaskHandle task, const TaskFigures& figures);
    void slotFreed(const Slot& ended, DownloadOutcome outcome, const TaskFigures& figures,
                   DownloadProblem problem);
    void rowEnded(const Slot& slot, DownloadOutcome outcome, const TaskFigures& figures,
                  DownloadProblem problem = DownloadProblem::engine);
    bool askAddressAnew(Slot& slot, const TaskFigures& figures);
    void addressAnswered(std::uint64_t question, const FreshAddress& fresh);
    void stopFetchingAddresses();
    void passCut(const Slot& cut, const TaskFigures& figures, PassEnd end);
    void endedBesideFullDisk(const Slot& slot, const TaskFigures& figures);
    void taskHalted(TaskHandle task);
    void chime();
    void tick();
    void showFigures();
    void showPosition();
    void watch(bool on);
    std::size_t nextIndex() const;
    void plan();
    void publishStatus();
    // Runs `task` on the event thread later, unless the controller is gone by then.
    template <typename Task>
    void later(std::chrono::microseconds delay, Task task, EventLoop::TimerId* timer = nullptr);

    const std::shared_ptr<CourseSession> session_;
    EventLoop& loop_;
    std::unique_ptr<DownloadEngine> engine_;
    // Held by the controller only; what was posted for it does nothing once it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    AddressQuestions questions_;

    int jobs_ = 1;
    bool rowsToCome_ = false;
    // The disk filled, or the proxy could not be reached or refused the user, in this
    // pass: no row starts, and it ends once none runs, with this end (and the proxy named
    // by host and port).
    bool diskFull_ = false;
    PassEnd cutEnd_ = PassEnd::diskFull;
    std::string cutProxy_;
    bool passRunning_ = false;
    std::vector<Slot> slots_; // in the order their rows were started
    // The row handled last (started or passed over): the next starts after it.
    std::optional<RowId> lastHandled_;
    DownloadStatus status_;
    EventLoop::TimerId clock_ = 0; // 时钟1: the figures, once a second while watching
    ChimeSpacing chimes_{std::chrono::seconds(1)};
    // How each row this pass handled ended, for its summary.
    std::unordered_map<RowId, DownloadOutcome> passOutcomes_;
    DownloadPlan plan_;
    std::optional<DownloadListShape> planShape_; // of the list `plan_` was made from
    FolderListings listings_;                    // for one pass
    RowAhead ahead_;                             // the row prepared ahead
    // Told of the session's changes (on the event thread), so that a prepared row the
    // user took out of the list is withdrawn before the engine could start it.
    class ListWatch;
    std::shared_ptr<ListWatch> listWatch_;
};
