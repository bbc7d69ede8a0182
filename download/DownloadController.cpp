#include "download/DownloadController.h"

#include "core/AddressCodec.h"
#include "download/LibraryEngine.h"
#include "download/PassFigures.h"
#include "download/SaveFolder.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The figures a user reads change this often.
constexpr auto figurePeriod = 1s;

DownloadProblem problemOf(TaskRefusal refusal) {
    return refusal == TaskRefusal::addressTooLong ? DownloadProblem::addressTooLong
                                                  : DownloadProblem::taskNotPrepared;
}

bool hasEnded(EngineState state) {
    return state == EngineState::finished || state == EngineState::failed;
}

} // namespace

// ---- Life ---------------------------------------------------------------------------

class DownloadController::ListWatch final : public SessionObserver {
public:
    ListWatch(DownloadController& controller, std::weak_ptr<bool> alive)
        : controller_(controller), alive_(std::move(alive)) {}
    void sessionChanged(const SessionEvent& event) override {
        const bool listChanged =
            std::holds_alternative<sessionEvent::DownloadRowsReplaced>(event) ||
            std::holds_alternative<sessionEvent::DownloadRowsRemoved>(event) ||
            std::holds_alternative<sessionEvent::FileNamingChanged>(event) ||
            std::holds_alternative<sessionEvent::SaveFolderChanged>(event);
        if (listChanged && alive_.lock())
            controller_.listChanged();
        if (std::holds_alternative<sessionEvent::DownloadRowAppended>(event) && alive_.lock())
            controller_.rowsAdded();
    }

private:
    DownloadController& controller_;
    std::weak_ptr<bool> alive_;
};

DownloadController::DownloadController(std::shared_ptr<CourseSession> session, GlobalState& state,
                                       std::shared_ptr<FreshAddressSource> addresses)
    : DownloadController(std::move(session), std::make_unique<LibraryEngine>(state),
                         std::move(addresses)) {}

DownloadController::DownloadController(std::shared_ptr<CourseSession> session,
                                       std::unique_ptr<DownloadEngine> engine,
                                       std::shared_ptr<FreshAddressSource> addresses)
    : session_(std::move(session)), loop_(session_->loop()), engine_(std::move(engine)),
      questions_(std::move(addresses), session_, alive_) {
    loop_.invoke([this] { open(); });
}

DownloadController::~DownloadController() {
    loop_.invoke([this] { close(); });
}

void DownloadController::open() {
    status_ = session_->downloadStatus();
    listWatch_ = std::make_shared<ListWatch>(*this, alive_);
    session_->addObserver(listWatch_);
    engine_->start();
    // The engine's word comes on its own thread; the controller takes it up here.
    auto changed = [this, alive = std::weak_ptr<bool>(alive_)](TaskHandle task) {
        loop_.post([this, alive, task] {
            if (alive.lock())
                lookAt(task);
        });
    };
    if (!engine_->tellChanges(changed)) {
        // An engine that cannot tell is asked, and the asking tells.
        engine_ = std::make_unique<PollingEngine>(std::move(engine_));
        engine_->tellChanges(changed);
    }
}

void DownloadController::close() {
    loop_.cancel(clock_);
    withdrawPrepared();
    // Once it returns, no word of the engine's is on its way to this controller.
    engine_->tellChanges({});
    engine_->stop();
    alive_.reset();
}

template <typename Task>
void DownloadController::later(std::chrono::microseconds delay, Task task,
                               EventLoop::TimerId* timer) {
    auto guarded = [alive = std::weak_ptr<bool>(alive_), task = std::move(task)] {
        if (alive.lock())
            task();
    };
    if (timer)
        *timer = loop_.postAfter(delay, std::move(guarded));
    else
        loop_.post(std::move(guarded));
}

void DownloadController::publishStatus() {
    session_->setDownloadStatus(status_);
}

// ---- Commands -----------------------------------------------------------------------

void DownloadController::startDownload() {
    loop_.invoke([this] { start(); });
}

void DownloadController::pauseClicked() {
    loop_.invoke([this] { pause(); });
}

void DownloadController::stopRunningTask() {
    loop_.invoke([this] { stopTasks(); });
}

void DownloadController::setJobs(int jobs) {
    loop_.invoke([this, jobs] { changeJobs(jobs); });
}

bool DownloadController::setSpeedLimit(std::int64_t bytesPerSecond) {
    bool taken = false;
    loop_.invoke(
        [&] { taken = engine_->setSpeedLimit(std::max<std::int64_t>(bytesPerSecond, 0)); });
    return taken;
}

void DownloadController::setRowsToCome(bool more) {
    loop_.invoke([this, more] { expectRows(more); });
}

std::optional<DownloadRefusal> DownloadController::folderProblem(const std::string& folder) const {
    // A folder the engine's record cannot hold would reach it cut short, naming another.
    if (!engine_->holdsFolder(folder))
        return DownloadRefusal::folderTooLong;
    return saveFolderProblem(folder);
}

void DownloadController::start() {
    const std::vector<RowId> rows = session_->downloadIds();
    if (rows.empty())
        return session_->refuseDownload(DownloadRefusal::emptyList, {});
    const std::string folder = session_->saveFolder();
    listings_.clear(); // the folders are looked at anew in every pass
    // Checked and made in one step; a folder the engine's record cannot hold is refused
    // first, before anything is made.
    const std::optional<DownloadRefusal> problem =
        engine_->holdsFolder(folder) ? makeSaveFolder(folder) : DownloadRefusal::folderTooLong;
    if (problem) {
        if (*problem == DownloadRefusal::folderTooLong) {
            status_.state = DownloadState::folderTooLong;
            publishStatus();
        }
        return session_->refuseDownload(*problem, folder);
    }
    // Two tasks writing the same file would corrupt it: the tasks still running are
    // stopped before their rows start again, and so is a row prepared to follow them.
    withdrawPrepared();
    for (const Slot& slot : std::exchange(slots_, {})) {
        if (slot.task != 0)
            engine_->stopTask(slot.task);
        session_->updateDownload(slot.row, [](DownloadRow& row) {
            row.outcome = DownloadOutcome::none;
            row.fetchingAddress = false;
        });
    }
    status_.paused = false;
    int from = session_->currentRow();
    if (from < 0 || from >= static_cast<int>(rows.size()))
        from = 0; // a new pass over the rows not yet done
    session_->setCurrentRow(from);
    lastHandled_.reset();
    passOutcomes_.clear();
    passRunning_ = true;
    diskFull_ = false;
    fill();
}

void DownloadController::pause() {
    status_.paused = !status_.paused;
    // Only tasks whose rows are being downloaded are paused or resumed: "继续" after the
    // end of a pass would otherwise start the last task again, unwatched, and write a
    // file behind a row that reads failed.
    if (status_.paused) {
        withdrawPrepared();
        // A row waiting for its fresh address gets its task once the address comes, not
        // started while paused.
        for (const Slot& slot : slots_) {
            if (slot.task != 0)
                engine_->stopTask(slot.task);
        }
        if (!slots_.empty()) {
            // Nothing comes while paused: no speed is shown, only the rows' places.
            status_.state = DownloadState::paused;
            status_.speed.reset();
        }
        watch(false);
        return publishStatus();
    }
    for (Slot& slot : slots_) {
        slot.halted = false;
        if (slot.task != 0)
            engine_->startTask(slot.task);
    }
    if (!slots_.empty()) {
        status_.state = DownloadState::requesting;
        status_.speed = SpeedFigures{};
    }
    // An end the pause hid is taken up now.
    for (const Slot& slot : slots_)
        lookSoon(slot.task);
    // A slot that freed while paused is filled now.
    if (passRunning_)
        return fill();
    watch(false);
    publishStatus();
}

void DownloadController::stopTasks() {
    withdrawPrepared();
    for (Slot& slot : slots_) {
        if (slot.task != 0)
            engine_->stopTask(slot.task);
        // A fresh address that comes now starts nothing.
        slot.question = 0;
    }
    watch(false);
    publishStatus();
}

void DownloadController::expectRows(bool more) {
    rowsToCome_ = more;
    if (passRunning_ && !more && slots_.empty())
        fill(); // ends the pass when no row is left
}

void DownloadController::rowsAdded() {
    if (passRunning_ && !status_.paused && static_cast<int>(slots_.size()) < jobs_)
        fill();
}

void DownloadController::changeJobs(int jobs) {
    jobs_ = std::clamp(jobs, 1, mostJobs);
    // More slots are filled at once; fewer empty as their rows end.
    if (passRunning_ && !status_.paused && static_cast<int>(slots_.size()) < jobs_)
        return fill();
    // The engine may no longer start the prepared row itself as a task ends: the slot
    // that frees is one too many now.
    if (passRunning_ && !status_.paused)
        prepareNext();
}

// ---- The plan -----------------------------------------------------------------------

// The rows' files, worked out again only when rows are taken out of the list, the list is
// replaced or the naming changes; between two files of a course nothing but the rows'
// outcomes does. Rows added at the end of the list (the command line adds them while the
// parse goes on) only extend the plan.
void DownloadController::plan() {
    const FileNaming naming = session_->fileNaming();
    const DownloadListShape shape = session_->downloadListShape();
    if (planShape_ && naming == plan_.naming() && shape.reshapes == planShape_->reshapes) {
        if (shape.rows == planShape_->rows)
            return;
        DownloadListTail added = session_->downloadsFrom(planShape_->rows);
        if (added.shape.reshapes == planShape_->reshapes && !added.rows.empty()) {
            for (const DownloadRow& row : added.rows)
                plan_.append(row);
            planShape_ = added.shape;
            return;
        }
    }
    DownloadListTail list = session_->downloadsFrom(0);
    plan_ = DownloadPlan(list.rows, naming, session_->chosenExtension());
    planShape_ = list.shape;
}

std::string DownloadController::folderOf(const RowFile& file) const {
    const std::string saveFolder = session_->saveFolder();
    return file.folder.empty() ? saveFolder : saveFolder + "/" + file.folder;
}

// ---- Launching rows -----------------------------------------------------------------

// The row after the one handled last (started, or passed over); when that row is no
// longer in the list (it was emptied or replaced meanwhile) the row the list commands
// set, which is 0 after new rows.
std::size_t DownloadController::nextIndex() const {
    if (lastHandled_) {
        if (const std::optional<std::size_t> place = session_->downloadPlace(*lastHandled_))
            return *place + 1;
    }
    return static_cast<std::size_t>(std::max(0, session_->currentRow()));
}

bool DownloadController::fileInUse(const RowFile& file) const {
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.file == file || slot.ownFileInstead == file;
    });
}

// Hands the first row from `index` on that is not done to the engine, started or (for a
// row prepared to follow the running ones) only created. Rows that cannot be started are
// passed over with their reason. Nothing of the session changes here: the engine has the
// next file before anyone is told about the last one.
DownloadController::Launch DownloadController::launchFrom(std::size_t index, bool start) {
    Launch launch;
    plan();
    const ListingOf listingOf = [this](const std::string& folder) -> const FolderListing& {
        return listings_.of(folderOf({folder, {}}));
    };
    for (std::size_t i = index; i < plan_.rows().size(); ++i) {
        const RowId id = plan_.rows()[i];
        const std::optional<DownloadRow> found = session_->download(id);
        if (!found || found->outcome == DownloadOutcome::running)
            continue;
        const RowStep step = plan_.stepFor(i, *found, listingOf);
        if (step.kind == RowStep::Kind::done)
            continue;
        DownloadProblem problem = step.problem;
        if (step.kind == RowStep::Kind::fetch) {
            // One writer per file: a row whose file a running row writes waits for it.
            if (fileInUse(step.file) || (step.ownFileInstead && fileInUse(*step.ownFileInstead))) {
                launch.waits = true;
                return launch;
            }
            if (const auto task = launchTask(step.address, step.file, problem, start)) {
                launch.started =
                    Slot{id, *task, step.file, step.ownFileInstead, false, {}, step.address};
                launch.index = i;
                return launch;
            }
        }
        launch.passedOver.push_back({id, problem});
    }
    return launch;
}

std::optional<TaskHandle> DownloadController::launchTask(const std::string& address,
                                                         const RowFile& file,
                                                         DownloadProblem& problem, bool start) {
    const CreatedTask created =
        engine_->createTask({address, file.name, folderOf(file), session_->proxyUrlFor(address)});
    if (!created.handle) {
        problem = problemOf(created.refusal);
        return std::nullopt;
    }
    if (start)
        engine_->startTask(*created.handle);
    return created.handle;
}

// Fills the free slots with the next rows in list order, never while paused; the pass
// ends when no slot runs and no row is left.
void DownloadController::fill() {
    if (!passRunning_ || diskFull_)
        return;
    std::vector<std::pair<Slot, std::size_t>> started;
    bool exhausted = false;
    while (!status_.paused && static_cast<int>(slots_.size()) < jobs_) {
        std::optional<Launch> launch = takePrepared();
        if (!launch)
            launch = launchFrom(nextIndex(), true);
        markPassedOver(*launch);
        if (!launch->started) {
            exhausted = !launch->waits;
            break;
        }
        slots_.push_back(*launch->started);
        lastHandled_ = launch->started->row;
        started.emplace_back(*launch->started, launch->index);
    }
    // The pass ends with the list; while rows are still to come it waits for them.
    if (slots_.empty() && exhausted && !rowsToCome_)
        return endPass(PassEnd::listDone);
    for (const auto& [slot, index] : started)
        showStarted(slot);
    if (!started.empty()) {
        status_.state = DownloadState::requesting;
        status_.speed = SpeedFigures{};
        status_.summary.reset();
    }
    showPosition();
    watch(!slots_.empty() && !status_.paused);
    publishStatus();
    if (!status_.paused)
        prepareNext();
    // A task may have ended before the engine could tell anyone (refused at once, or a
    // file already complete): the first look is the controller's own.
    for (const auto& [slot, index] : started)
        lookSoon(slot.task);
}

void DownloadController::markPassedOver(const Launch& launch) {
    if (!launch.started && !launch.passedOver.empty())
        lastHandled_ = launch.passedOver.back().first;
    for (const auto& [row, problem] : launch.passedOver) {
        passOutcomes_[row] = DownloadOutcome::failed;
        session_->updateDownload(row, [problem = problem](DownloadRow& failed) {
            failed.outcome = DownloadOutcome::failed;
            failed.problem = problem;
            failed.failureCode = 0;
        });
    }
}

void DownloadController::showStarted(const Slot& slot) {
    const std::string folder = folderOf(slot.file); // not inside the session's change
    session_->updateDownload(slot.row, [&](DownloadRow& started) {
        started.outcome = DownloadOutcome::running;
        started.totalBytes = 0;
        started.completedBytes = 0;
        started.problem = DownloadProblem::none;
        started.failureCode = 0;
        started.fileName = slot.file.name;
        started.fileFolder = folder;
    });
}

// The speed line's place: the running rows, first to last, and the current row (where
// "下载" pressed again starts): the first running row.
void DownloadController::showPosition() {
    std::vector<std::size_t> running;
    for (const Slot& slot : slots_) {
        // A row taken out of the list while it runs has no place on the speed line.
        if (const std::optional<std::size_t> place = session_->downloadPlace(slot.row))
            running.push_back(*place);
    }
    const std::optional<RunningPlace> place =
        runningPlace(running, session_->downloadListShape().rows);
    if (!place) {
        status_.position.reset();
        return;
    }
    session_->setCurrentRow(place->firstIndex);
    status_.position = place->position;
}

// ---- The row prepared ahead ---------------------------------------------------------

// While every slot runs, the row after them gets its task now, and where the engine can,
// it starts that task itself the moment a running task ends (with one slot, the running
// task; with several, whichever ends first): between two short files the word of the end
// would otherwise have to wake this thread, and the start the engine's, which waits for
// the engine's round of network events to end. Not while a slot's task is for a file
// under another naming, which may yet need the row's own file fetched in that slot, nor
// while a slot waits for a fresh address. Without the engine, the first slot to free
// starts it.
void DownloadController::prepareNext() {
    if (diskFull_)
        return withdrawPrepared();
    const bool oneSlot = jobs_ == 1 && slots_.size() == 1;
    const bool engineStarts = engineCanStartNext();
    // A row prepared for the first slot to free is still the next one.
    if (!oneSlot && ahead_.followed() == engineStarts && ahead_.holdsNext(*session_, nextIndex()))
        return;
    withdrawPrepared();
    if (!passRunning_ || slots_.empty() || static_cast<int>(slots_.size()) < jobs_)
        return;
    if (oneSlot && !engineStarts)
        return;
    Launch next = launchFrom(nextIndex(), false);
    if (!next.started) {
        // Rows passed over on the way are marked when the launch is taken, not before.
        return;
    }
    // Held with the plan the launch was worked out from (launchFrom made it current).
    const TaskHandle task = next.started->task;
    ahead_.hold(std::move(next), plan_, session_->saveFolder(), engineStarts);
    if (engineStarts)
        engine_->follow(oneSlot ? slots_.front().task : anyTask, task);
}

bool DownloadController::engineCanStartNext() const {
    return engine_->canFollow() && static_cast<int>(slots_.size()) == jobs_ &&
           std::none_of(slots_.begin(), slots_.end(), [](const Slot& slot) {
               return slot.ownFileInstead || slot.fetchingAddress;
           });
}

std::optional<DownloadController::Launch> DownloadController::takePrepared() {
    return ahead_.take(*engine_, *session_, nextIndex());
}

void DownloadController::withdrawPrepared() {
    ahead_.withdraw(*engine_);
}

void DownloadController::listChanged() {
    ahead_.listChanged(*engine_, *session_);
}

// ---- Hearing of the tasks -----------------------------------------------------------

DownloadController::Slot* DownloadController::slotOf(TaskHandle task) {
    if (task == 0)
        return nullptr; // a row waiting for a fresh address has no task
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const Slot& slot) { return slot.task == task; });
    return found != slots_.end() ? &*found : nullptr;
}

void DownloadController::lookSoon(TaskHandle task) {
    later(0us, [this, task] { lookAt(task); });
}

// The engine's word that a task changed, or the controller's own first look. Only a
// task's end or pause is taken up here; the rest of its figures wait for the clock.
void DownloadController::lookAt(TaskHandle task) {
    if (!slotOf(task) || status_.paused)
        return;
    const std::optional<TaskFigures> figures = engine_->queryTask(task);
    if (!figures)
        return;
    if (hasEnded(figures->state))
        return taskEnded(task, *figures);
    if (figures->state == EngineState::paused)
        taskHalted(task);
}

void DownloadController::taskEnded(TaskHandle task, const TaskFigures& figures) {
    Slot* slot = slotOf(task);
    if (figures.state == EngineState::failed) {
        // The file under the other naming was another one after all: the row's own file
        // is fetched.
        if (slot->ownFileInstead && figures.failureCode == DLENGINE_FAILURE_FOREIGN_FILE &&
            launchOwnFileInstead(*slot))
            return;
        // The server refused the address (it expired): the lesson's address is asked for
        // anew, and the file is continued from it.
        if (figures.failureCode == DLENGINE_FAILURE_ADDRESS_REFUSED && !diskFull_ &&
            askAddressAnew(*slot, figures))
            return;
        // A full disk, or a proxy that cannot be reached or refuses the user, ends the
        // pass here: the files after it would only meet it too, each leaving a file
        // behind. The cut file keeps what the next pass continues from.
        if (const auto end = passEndOf(figures.failureCode); end && !diskFull_)
            return passCut(*slot, figures, *end);
    }
    const Slot ended = *slot;
    slots_.erase(slots_.begin() + (slot - slots_.data()));
    // The engine wrote nothing when the complete file was already in the folder.
    slotFreed(ended, outcomeOfEnd(figures), figures, DownloadProblem::engine);
}

// A row has left its slot (`ended`, already out of slots_): the next row takes the slot.
void DownloadController::slotFreed(const Slot& ended, DownloadOutcome outcome,
                                   const TaskFigures& figures, DownloadProblem problem) {
    if (diskFull_)
        return endedBesideFullDisk(ended, figures);
    // The next row is with the engine before the ended one is told.
    std::optional<Launch> next;
    if (!status_.paused && static_cast<int>(slots_.size()) < jobs_) {
        next = takePrepared();
        if (next) {
            slots_.push_back(*next->started);
            lastHandled_ = next->started->row;
        }
    }
    rowEnded(ended, outcome, figures, problem);
    if (next) {
        markPassedOver(*next);
        showStarted(*next->started);
        status_.state = DownloadState::requesting;
        status_.speed = SpeedFigures{};
        lookSoon(next->started->task);
    }
    fill();
}

void DownloadController::rowEnded(const Slot& slot, DownloadOutcome outcome,
                                  const TaskFigures& figures, DownloadProblem problem) {
    passOutcomes_[slot.row] = outcome;
    session_->updateDownload(slot.row, [&](DownloadRow& done) {
        done.outcome = outcome;
        done.fetchingAddress = false;
        if (outcome == DownloadOutcome::failed) {
            done.problem = problem;
            done.failureCode = problem == DownloadProblem::engine ? figures.failureCode : 0;
        } else {
            done.totalBytes = figures.totalBytes;
            done.completedBytes = figures.totalBytes;
        }
    });
    if (outcome == DownloadOutcome::finished)
        chime();
}

// The disk is full (or the proxy failed): the cut row fails and no row starts any more.
// The rows running beside it are left to end by themselves, which they do at their next
// write: stopping a transfer whose writes are failing could leave a record that counts
// bytes the disk never took, while a transfer that meets the full disk itself keeps
// exactly what it wrote. Once none runs, the pass ends.
void DownloadController::passCut(const Slot& cut, const TaskFigures& figures, PassEnd end) {
    withdrawPrepared();
    diskFull_ = true;
    cutEnd_ = end;
    // Named by host and port only: the user and password are never shown.
    const auto proxy = parseProxy(session_->proxyUrlFor(cut.address)).server;
    cutProxy_ = end != PassEnd::diskFull && proxy ? proxy->hostPort() : std::string();
    const Slot failed = cut;
    slots_.erase(std::find_if(slots_.begin(), slots_.end(),
                              [&](const Slot& slot) { return slot.task == failed.task; }));
    rowEnded(failed, DownloadOutcome::failed, figures);
    stopFetchingAddresses();
    if (slots_.empty())
        return endPass(cutEnd_, cutProxy_);
    showPosition();
    publishStatus();
}

// A row that ran beside the one the full disk cut: it is done if it finished, and stopped
// by the full disk if it met it too (its file so far is continued by the next pass).
void DownloadController::endedBesideFullDisk(const Slot& slot, const TaskFigures& figures) {
    if (figures.state == EngineState::failed && figures.failureCode == DLENGINE_FAILURE_DISK_FULL &&
        cutEnd_ == PassEnd::diskFull) {
        session_->updateDownload(slot.row, [](DownloadRow& stopped) {
            stopped.outcome = DownloadOutcome::none;
            stopped.problem = DownloadProblem::stoppedByFullDisk;
            stopped.failureCode = 0;
        });
    } else {
        rowEnded(slot, outcomeOfEnd(figures), figures);
    }
    if (slots_.empty())
        return endPass(cutEnd_, cutProxy_);
    showPosition();
    publishStatus();
}

// Paused by the engine itself: nothing more comes of that row until "继续"; once no row
// is left running, the page says paused, without a speed.
void DownloadController::taskHalted(TaskHandle task) {
    slotOf(task)->halted = true;
    if (std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return !slot.halted; }))
        return;
    withdrawPrepared();
    status_.state = DownloadState::paused;
    status_.speed.reset();
    watch(false);
    publishStatus();
}

bool DownloadController::launchOwnFileInstead(Slot& slot) {
    const RowFile own = *slot.ownFileInstead;
    slot.ownFileInstead.reset();
    const std::optional<DownloadRow> found = session_->download(slot.row);
    if (!found)
        return false;
    plan();
    const auto index = std::find(plan_.rows().begin(), plan_.rows().end(), slot.row);
    if (index == plan_.rows().end())
        return false;
    DownloadProblem problem = DownloadProblem::none;
    const std::optional<TaskHandle> task =
        launchTask(plan_.addressOf(static_cast<std::size_t>(index - plan_.rows().begin())), own,
                   problem, true);
    if (!task)
        return false;
    slot.task = *task;
    slot.file = own;
    const std::string folder = folderOf(own);
    session_->updateDownload(slot.row, [&](DownloadRow& started) {
        started.totalBytes = 0;
        started.completedBytes = 0;
        started.fileName = own.name;
        started.fileFolder = folder;
    });
    lookSoon(*task);
    return true;
}

// ---- Fresh addresses ------------------------------------------------------------------

// The server refused the slot's address. Unless this refusal fails the row, the source
// is asked for a fresh address on a thread of its own, and the row keeps its slot without
// a task until the answer comes; true then.
bool DownloadController::askAddressAnew(Slot& slot, const TaskFigures& figures) {
    if (!questions_.canAsk())
        return false;
    const std::optional<DownloadRow> row = session_->download(slot.row);
    if (!row || !canAskAnew(*row))
        return false;
    // The file's bytes by this refusal: the engine's last word, or the clock's last look
    // when the engine has none.
    const std::int64_t bytes = std::max(figures.completedBytes, slot.figures.completedBytes);
    if (slot.refusals.count(bytes) >= refusalsThatFail)
        return false;
    const std::optional<std::uint64_t> question =
        questions_.ask(questionFor(*row), [this](std::uint64_t asked, const FreshAddress& fresh) {
            addressAnswered(asked, fresh);
        });
    if (!question)
        return false; // no thread to ask on: the row fails with the refusal
    // The engine started the row prepared to follow the running tasks the moment the
    // refused one ended; the refused row goes first.
    if (ahead_.followed())
        withdrawPrepared();
    slot.task = 0;
    slot.halted = false;
    slot.figures = {};
    slot.fetchingAddress = true;
    slot.question = *question;
    session_->updateDownload(slot.row,
                             [](DownloadRow& waiting) { waiting.fetchingAddress = true; });
    return true;
}

// The answer to `question`: a task on the row's file from the fresh address, which
// continues what the file has; or the row fails, saying why there is no address.
void DownloadController::addressAnswered(std::uint64_t question, const FreshAddress& fresh) {
    const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& slot) {
        return slot.fetchingAddress && slot.question == question;
    });
    // Gone meanwhile: a new pass, a cut pass, stopped tasks.
    if (question == 0 || found == slots_.end())
        return;
    Slot& slot = *found;
    slot.question = 0;
    DownloadProblem problem =
        fresh.address.empty() ? problemOfMissingAddress(fresh.problem) : DownloadProblem::none;
    std::optional<TaskHandle> task;
    if (problem == DownloadProblem::none) {
        // Stored as the parse stores an address, so that the list shows and keeps it.
        const std::string cell = scrambleAddress(fresh.address, addressTagKey);
        session_->updateDownload(slot.row, [&](DownloadRow& row) {
            row.address = cell;
            row.fetchingAddress = false;
        });
        plan();
        const auto index = std::find(plan_.rows().begin(), plan_.rows().end(), slot.row);
        if (index != plan_.rows().end())
            plan_.takeFreshAddress(static_cast<std::size_t>(index - plan_.rows().begin()),
                                   fresh.address);
        // The same file: the engine continues it, as the address names the same video.
        task = launchTask(fresh.address, slot.file, problem, !status_.paused);
    }
    if (!task) {
        const Slot ended = slot;
        slots_.erase(found);
        TaskFigures failed;
        failed.state = EngineState::failed;
        return slotFreed(ended, DownloadOutcome::failed, failed, problem);
    }
    slot.task = *task;
    slot.address = fresh.address;
    slot.fetchingAddress = false;
    if (status_.paused)
        return; // "继续" starts it
    lookSoon(*task);
    prepareNext();
}

// The pass was cut: a row waiting for its fresh address stops with it, as not handled;
// its file so far is continued by the next pass.
void DownloadController::stopFetchingAddresses() {
    const DownloadProblem problem =
        cutEnd_ == PassEnd::diskFull ? DownloadProblem::stoppedByFullDisk : DownloadProblem::none;
    for (auto slot = slots_.begin(); slot != slots_.end();) {
        if (!slot->fetchingAddress) {
            ++slot;
            continue;
        }
        session_->updateDownload(slot->row, [&](DownloadRow& stopped) {
            stopped.outcome = DownloadOutcome::none;
            stopped.fetchingAddress = false;
            stopped.problem = problem;
            stopped.failureCode = 0;
        });
        slot = slots_.erase(slot);
    }
}

// At most one chime a second, however many files end.
void DownloadController::chime() {
    if (chimes_.rings(Clock::now()))
        session_->requestCompletionSound();
}

// The summary counts the rows this pass handled, each by how it ended last.
void DownloadController::endPass(PassEnd end, std::string proxy) {
    const PassSummary summary = summarizePass(passOutcomes_, end, std::move(proxy));
    passRunning_ = false;
    slots_.clear();
    lastHandled_.reset();
    withdrawPrepared();
    session_->setCurrentRow(static_cast<int>(session_->downloadListShape().rows));
    watch(false);
    status_.state = DownloadState::passEnded;
    status_.speed.reset();
    status_.position.reset();
    status_.summary = summary;
    publishStatus();
    session_->endDownloadPass(summary);
}

// ---- The figures ----------------------------------------------------------------------

// Watching: the clock takes the figures once a second.
void DownloadController::watch(bool on) {
    status_.watching = on;
    if (!on) {
        loop_.cancel(clock_);
        clock_ = 0;
        return;
    }
    if (clock_ == 0)
        later(
            figurePeriod, [this] { tick(); }, &clock_);
}

// 时钟1: once a second while tasks are watched, their state, each running row's size and
// percentage, and the speed line with the figures of all of them together.
void DownloadController::tick() {
    clock_ = 0;
    if (slots_.empty() || !status_.watching)
        return;
    later(
        figurePeriod, [this] { tick(); }, &clock_);
    std::vector<std::pair<TaskHandle, TaskFigures>> taken;
    for (const Slot& slot : slots_) {
        if (slot.task == 0)
            continue; // waiting for a fresh address
        if (const std::optional<TaskFigures> figures = engine_->queryTask(slot.task))
            taken.emplace_back(slot.task, *figures);
    }
    bool anyShown = false;
    for (const auto& [task, figures] : taken) {
        Slot* slot = slotOf(task);
        if (!slot)
            continue; // ended with a slot before it (a full disk)
        if (hasEnded(figures.state)) {
            taskEnded(task, figures);
            continue;
        }
        if (figures.state == EngineState::paused) {
            taskHalted(task);
            continue;
        }
        if (figures.state == EngineState::unknown)
            continue;
        slot->figures = figures;
        anyShown = true;
    }
    if (!status_.watching || !anyShown || slots_.empty())
        return;
    // The page's state follows the first running row.
    status_.state = pageStateOf(slots_.front().figures.state, status_.state);
    showFigures();
}

void DownloadController::showFigures() {
    SpeedFigures speed;
    for (const Slot& slot : slots_) {
        if (slot.halted || slot.figures.state == EngineState::unknown)
            continue;
        const TaskFigures& figures = slot.figures;
        session_->updateDownload(
            slot.row,
            [&](DownloadRow& row) {
                row.totalBytes = figures.totalBytes;
                row.completedBytes = figures.completedBytes;
            },
            figures.bytesPerSecond, true);
        speed.bytesPerSecond += figures.bytesPerSecond;
        speed.availableSources += figures.availableSources;
        speed.totalSources += figures.totalSources;
    }
    status_.speed = speed;
    publishStatus();
}
