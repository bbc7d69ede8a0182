#include "download/DownloadController.h"

#include "core/AddressCodec.h"
#include "download/FileNames.h"
#include "download/LibraryEngine.h"
#include "download/SaveFolder.h"
#include "text/Codepage.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The figures a user reads change this often.
constexpr auto figurePeriod = 1s;

// The engine's control file beside an unfinished file.
const std::string controlSuffix = ".aria2";

constexpr FileNaming everyNaming[] = {{false, false}, {true, false}, {false, true}, {true, true}};

bool isDone(const DownloadRow& row) {
    return row.outcome == DownloadOutcome::finished || row.outcome == DownloadOutcome::existing;
}

DownloadProblem problemOf(TaskRefusal refusal) {
    return refusal == TaskRefusal::addressTooLong ? DownloadProblem::addressTooLong
                                                  : DownloadProblem::taskNotPrepared;
}

SpeedFigures speedOf(const TaskFigures& figures) {
    return {figures.bytesPerSecond, figures.availableSources, figures.totalSources};
}

} // namespace

std::chrono::microseconds pollDelay(std::int64_t totalBytes, std::int64_t completedBytes,
                                    std::int32_t bytesPerSecond,
                                    std::chrono::microseconds sinceStart) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // A short file is done within a few milliseconds of its start; every moment between
    // its end and the next file's start is lost to the whole course. For the first half
    // millisecond, while the reply is on its way and a tiny file may already be complete,
    // the engine is asked again as soon as the event thread is free; then every 50 us.
    if (sinceStart < microseconds(500))
        return microseconds(0);
    if (sinceStart < milliseconds(20))
        return microseconds(50);
    if (sinceStart < milliseconds(50))
        return milliseconds(1);
    if (totalBytes > 0 && bytesPerSecond > 0 && completedBytes < totalBytes) {
        const double restUs = static_cast<double>(totalBytes - completedBytes) * 1e6 /
                              static_cast<double>(bytesPerSecond);
        return microseconds(static_cast<std::int64_t>(std::clamp(restUs / 4, 100.0, 100'000.0)));
    }
    // Nothing to go by (a server that has not answered, a file done but not yet
    // reported): the longer the task has run, the less its end is due any moment.
    return microseconds(std::clamp<std::int64_t>(sinceStart.count() / 10, 1'000, 100'000));
}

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
    }

private:
    DownloadController& controller_;
    std::weak_ptr<bool> alive_;
};

DownloadController::DownloadController(std::shared_ptr<CourseSession> session, GlobalState& state)
    : DownloadController(std::move(session), std::make_unique<LibraryEngine>(state)) {}

DownloadController::DownloadController(std::shared_ptr<CourseSession> session,
                                       std::unique_ptr<DownloadEngine> engine)
    : session_(std::move(session)), loop_(session_->loop()), engine_(std::move(engine)) {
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
    engineTells_ =
        engine_->tellChanges([this, alive = std::weak_ptr<bool>(alive_)](TaskHandle task) {
            loop_.post([this, alive, task] {
                if (alive.lock())
                    lookAt(task);
            });
        });
}

void DownloadController::close() {
    loop_.cancel(clock_);
    loop_.cancel(poll_);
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
    loop_.invoke([this] { stopTask(); });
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
    // Two tasks writing the same file would corrupt it: a task still running is
    // stopped before its row starts again, and so is a row prepared to follow it.
    withdrawPrepared();
    if (runningRow_) {
        engine_->stopTask(task_);
        session_->updateDownload(*runningRow_,
                                 [](DownloadRow& row) { row.outcome = DownloadOutcome::none; });
        runningRow_.reset();
    }
    status_.paused = false;
    int from = session_->currentRow();
    if (from < 0 || from >= static_cast<int>(rows.size()))
        from = 0; // a new pass over the rows not yet done
    startFrom(static_cast<std::size_t>(from));
}

void DownloadController::pause() {
    status_.paused = !status_.paused;
    // Only a task whose row is being downloaded is paused or resumed: "继续" after the
    // end of a pass would otherwise start the last task again, unwatched, and write a
    // file behind a row that reads failed.
    if (runningRow_) {
        if (status_.paused) {
            withdrawPrepared();
            engine_->stopTask(task_);
            // Nothing comes while paused: no speed is shown, only the row's place.
            status_.state = DownloadState::paused;
            status_.speed.reset();
        } else {
            engine_->startTask(task_);
            status_.state = DownloadState::requesting;
            status_.speed = SpeedFigures{};
        }
    }
    watch(!status_.paused && runningRow_.has_value());
    publishStatus();
    if (status_.watching) {
        prepareNext();
        lookSoon();
    }
}

void DownloadController::stopTask() {
    withdrawPrepared();
    if (runningRow_)
        engine_->stopTask(task_);
    watch(false);
    publishStatus();
}

// ---- Launching rows -----------------------------------------------------------------

std::string DownloadController::usableAddress(const DownloadRow& row) {
    const auto cached = addresses_.find(row.id);
    if (cached != addresses_.end())
        return cached->second;
    // A row without an address could never be downloaded.
    std::string address = videoAddressOfCell(row.address);
    addresses_.emplace(row.id, address);
    return address;
}

// The rows' files under one naming, unique within the list.
std::vector<DownloadController::RowFile>
DownloadController::filesUnder(const std::vector<DownloadRow>& rows, FileNaming naming) {
    const std::string fallbackExtension = session_->chosenExtension();
    std::vector<NamedFile> named;
    named.reserve(rows.size());
    for (const DownloadRow& row : rows) {
        named.emplace_back(row.title, row.extension.empty() ? fallbackExtension : row.extension,
                           !usableAddress(row).empty(), row.titleCopy,
                           naming.numbered
                               ? lessonNumberPrefix(row.lessonNumber, row.course.lessons)
                               : std::string(),
                           naming.courseFolder ? courseFolderName(row.course.title, row.course.id)
                                               : std::string());
    }
    const std::vector<std::string> names = uniqueFileNames(named);
    std::vector<RowFile> files;
    files.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        files.push_back({names[i].empty() ? std::string() : named[i].folder, names[i]});
    return files;
}

// The rows' files, worked out again only when the list's rows or the naming change;
// between two files of a course nothing but the rows' outcomes does.
void DownloadController::nameRows() {
    const std::vector<DownloadRow> rows = session_->downloads();
    namedRows_.clear();
    for (const DownloadRow& row : rows)
        namedRows_.push_back(row.id);
    naming_ = session_->fileNaming();
    files_ = filesUnder(rows, naming_);
    otherNamings_.assign(rows.size(), {});
    for (const FileNaming other : everyNaming) {
        if (other == naming_)
            continue;
        const std::vector<RowFile> files = filesUnder(rows, other);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!files[i].name.empty() && files[i] != files_[i])
                otherNamings_[i].push_back(files[i]);
        }
    }
}

std::string DownloadController::folderOf(const RowFile& file) const {
    const std::string saveFolder = session_->saveFolder();
    return file.folder.empty() ? saveFolder : saveFolder + "/" + file.folder;
}

const DownloadController::FolderListing& DownloadController::listing(const std::string& folder) {
    const auto known = listings_.find(folder);
    if (known != listings_.end())
        return known->second;
    FolderListing& found = listings_[folder];
    std::error_code error;
    for (std::filesystem::directory_iterator entry(cp936ToUtf8(folder), error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = utf8ToCp936(entry->path().filename().string());
        found.names.insert(name);
        std::error_code notRegular;
        if (entry->symlink_status(notRegular).type() == std::filesystem::file_type::regular)
            found.regular.insert(name);
    }
    return found;
}

// A lesson's complete file (no control file beside it) that is in the folder under another
// naming, while nothing stands under its own: switching the naming never fetches a course
// again. The engine compares its length with the server's.
std::optional<DownloadController::RowFile>
DownloadController::completeUnderAnotherNaming(std::size_t index) {
    const RowFile& own = files_[index];
    const FolderListing& ownFolder = listing(folderOf(own));
    if (ownFolder.names.contains(own.name) || ownFolder.names.contains(own.name + controlSuffix))
        return std::nullopt;
    for (const RowFile& other : otherNamings_[index]) {
        const FolderListing& folder = listing(folderOf(other));
        if (folder.regular.contains(other.name) &&
            !folder.names.contains(other.name + controlSuffix))
            return other;
    }
    return std::nullopt;
}

void DownloadController::startFrom(std::size_t index) {
    showLaunch(launchFrom(index, true));
}

// Hands the first row from `index` on that is not done to the engine, started or (for a
// row prepared to follow the running one) only created. Rows that cannot be started are
// passed over with their reason. Nothing of the session changes here: the engine has the
// next file before anyone is told about the last one.
DownloadController::Launch DownloadController::launchFrom(std::size_t index, bool start) {
    Launch launch;
    if (session_->downloadIds() != namedRows_ || session_->fileNaming() != naming_)
        nameRows();
    launch.rows = namedRows_.size();
    for (std::size_t i = index; i < namedRows_.size(); ++i) {
        const std::optional<DownloadRow> found = session_->download(namedRows_[i]);
        if (!found || isDone(*found))
            continue;
        const std::string address = usableAddress(*found);
        DownloadProblem problem = found->addressProblem == AddressProblem::timedOut
                                      ? DownloadProblem::addressTimedOut
                                      : DownloadProblem::noAddress;
        const std::optional<RowFile> instead =
            address.empty() ? std::nullopt : completeUnderAnotherNaming(i);
        const std::optional<TaskHandle> task =
            address.empty() ? std::nullopt
                            : launchTask(address, instead.value_or(files_[i]), problem, start);
        if (task) {
            launch.started = found->id;
            launch.index = i;
            launch.file = instead.value_or(files_[i]);
            launch.task = *task;
            launch.ownFileInstead = instead ? std::optional(files_[i]) : std::nullopt;
            return launch;
        }
        launch.passedOver.push_back({found->id, problem});
    }
    return launch;
}

std::optional<TaskHandle> DownloadController::launchTask(const std::string& address,
                                                         const RowFile& file,
                                                         DownloadProblem& problem, bool start) {
    const CreatedTask created = engine_->createTask({address, file.name, folderOf(file)});
    if (!created.handle) {
        problem = problemOf(created.refusal);
        return std::nullopt;
    }
    if (start) {
        engine_->startTask(*created.handle);
        taskStarted_ = Clock::now();
    }
    return created.handle;
}

// The row after the running one gets its task now, for the engine to start the moment
// the running task ends: between two short files, the word of the end would otherwise
// have to wake this thread, and the start the engine's. Not while the running task is for
// a file under another naming, which may yet need the row's own file fetched.
void DownloadController::prepareNext() {
    withdrawPrepared();
    if (!runningRow_ || ownFileInstead_ || !engine_->canFollow())
        return;
    const std::size_t running = indexAfter(*runningRow_);
    Launch next = launchFrom(running, false);
    if (!next.started)
        return;
    Prepared prepared;
    prepared.rowsUpTo.assign(namedRows_.begin(),
                             namedRows_.begin() + static_cast<std::ptrdiff_t>(next.index) + 1);
    prepared.naming = naming_;
    prepared.saveFolder = session_->saveFolder();
    prepared.launch = std::move(next);
    engine_->follow(task_, prepared.launch.task);
    prepared_ = std::move(prepared);
}

// The wish is taken back; a task the engine started for it meanwhile is stopped (its
// file stays as a partial for a later task of its row).
void DownloadController::withdrawPrepared() {
    if (const TaskHandle started = engine_->follow(0, 0))
        engine_->stopTask(started);
    prepared_.reset();
}

void DownloadController::listChanged() {
    if (prepared_ && !stillFits(*prepared_))
        withdrawPrepared();
}

// Whether the row prepared to follow is still the row to follow: the list up to it, the
// naming and the folder are as they were (rows added after it change nothing).
bool DownloadController::stillFits(const Prepared& prepared) const {
    const std::vector<RowId> ids = session_->downloadIds();
    if (ids.size() < prepared.rowsUpTo.size() ||
        !std::equal(prepared.rowsUpTo.begin(), prepared.rowsUpTo.end(), ids.begin()))
        return false;
    const std::optional<DownloadRow> row = session_->download(prepared.rowsUpTo.back());
    return row && !isDone(*row) && session_->fileNaming() == prepared.naming &&
           session_->saveFolder() == prepared.saveFolder;
}

// The launch that follows the row that ended: the prepared one, which the engine started
// already or is started now; else the next row from scratch.
DownloadController::Launch DownloadController::nextLaunch(RowId ended) {
    const TaskHandle startedByEngine = engine_->follow(0, 0);
    std::optional<Prepared> prepared = std::exchange(prepared_, std::nullopt);
    if (prepared && stillFits(*prepared)) {
        if (startedByEngine != prepared->launch.task)
            engine_->startTask(prepared->launch.task);
        taskStarted_ = Clock::now();
        return std::move(prepared->launch);
    }
    if (startedByEngine != 0)
        engine_->stopTask(startedByEngine);
    return launchFrom(indexAfter(ended), true);
}

void DownloadController::showLaunch(const Launch& launch) {
    for (const auto& [row, problem] : launch.passedOver) {
        session_->updateDownload(row, [problem = problem](DownloadRow& failed) {
            failed.outcome = DownloadOutcome::failed;
            failed.problem = problem;
            failed.failureCode = 0;
        });
    }
    if (!launch.started)
        return endPass(PassEnd::listDone);
    runningRow_ = launch.started;
    session_->setCurrentRow(static_cast<int>(launch.index));
    task_ = launch.task;
    ownFileInstead_ = launch.ownFileInstead;
    const std::string folder = folderOf(launch.file); // not inside the session's change
    session_->updateDownload(*launch.started, [&](DownloadRow& started) {
        started.outcome = DownloadOutcome::running;
        started.totalBytes = 0;
        started.completedBytes = 0;
        started.problem = DownloadProblem::none;
        started.failureCode = 0;
        started.fileName = launch.file.name;
        started.fileFolder = folder;
    });
    status_.state = DownloadState::requesting;
    status_.speed = SpeedFigures{};
    status_.position =
        QueuePosition{static_cast<int>(launch.index) + 1, static_cast<int>(launch.rows)};
    status_.summary.reset();
    watch(true);
    publishStatus();
    prepareNext();
    // A task may have ended before the engine could tell anyone (refused at once, or a
    // file already complete): the first look is the controller's own.
    lookSoon();
}

void DownloadController::endPass(PassEnd end) {
    PassSummary summary;
    summary.end = end;
    const std::vector<DownloadRow> rows = session_->downloads();
    for (const DownloadRow& row : rows) {
        summary.counts.finished += row.outcome == DownloadOutcome::finished;
        summary.counts.existing += row.outcome == DownloadOutcome::existing;
        summary.counts.failed += row.outcome == DownloadOutcome::failed;
    }
    runningRow_.reset();
    withdrawPrepared();
    session_->setCurrentRow(static_cast<int>(rows.size()));
    watch(false);
    status_.state = DownloadState::passEnded;
    status_.speed.reset();
    status_.position.reset();
    status_.summary = summary;
    publishStatus();
    session_->endDownloadPass(summary);
}

// ---- Watching the task --------------------------------------------------------------

// Watching: the clock takes the figures once a second, and an engine that does not tell
// its changes is asked again and again.
void DownloadController::watch(bool on) {
    status_.watching = on;
    if (!on) {
        loop_.cancel(clock_);
        loop_.cancel(poll_);
        clock_ = poll_ = 0;
        return;
    }
    if (clock_ == 0)
        later(
            figurePeriod, [this] { tick(); }, &clock_);
}

void DownloadController::lookSoon() {
    loop_.cancel(poll_);
    poll_ = 0;
    const TaskHandle task = task_;
    later(0us, [this, task] { lookAt(task); });
}

// The engine's word that the task changed, or the controller's own look. Only a task's
// end or pause is taken up here; the rest of its figures wait for the clock.
void DownloadController::lookAt(TaskHandle task) {
    if (task != task_ || !runningRow_ || !status_.watching)
        return;
    const std::optional<TaskFigures> figures = engine_->queryTask(task_);
    if (figures) {
        const EngineState state = figures->state;
        if (state == EngineState::finished || state == EngineState::failed ||
            state == EngineState::paused)
            return handleState(*figures, false);
    }
    if (engineTells_)
        return;
    const TaskFigures known = figures.value_or(TaskFigures{});
    const auto sinceStart =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - taskStarted_);
    later(
        pollDelay(known.totalBytes, known.completedBytes, known.bytesPerSecond, sinceStart),
        [this, task] { lookAt(task); }, &poll_);
}

void DownloadController::handleState(const TaskFigures& figures, bool showState) {
    switch (figures.state) {
    case EngineState::finished:
        return finishRow(figures);
    case EngineState::failed:
        return failRow(figures);
    case EngineState::paused:
        // Paused by the engine itself: no more watching until "继续", and, as nothing
        // comes, no speed.
        status_.state = DownloadState::paused;
        status_.speed.reset();
        watch(false);
        return publishStatus();
    case EngineState::downloading:
    case EngineState::requesting:
    case EngineState::stopping:
        if (showState) {
            status_.state = figures.state == EngineState::downloading  ? DownloadState::downloading
                            : figures.state == EngineState::requesting ? DownloadState::requesting
                                                                       : DownloadState::stopping;
            publishStatus();
        }
        return;
    case EngineState::unknown:
        return;
    }
}

void DownloadController::finishRow(const TaskFigures& figures) {
    const RowId row = *runningRow_;
    runningRow_.reset();
    // The engine wrote nothing when the complete file was already in the folder.
    const bool existing = !figures.fileCreated;
    const Launch next = nextLaunch(row);
    session_->updateDownload(row, [&](DownloadRow& done) {
        done.totalBytes = figures.totalBytes;
        done.completedBytes = figures.totalBytes;
        done.outcome = existing ? DownloadOutcome::existing : DownloadOutcome::finished;
    });
    if (!existing)
        session_->requestCompletionSound();
    showLaunch(next);
}

void DownloadController::failRow(const TaskFigures& figures) {
    const RowId row = *runningRow_;
    // The file under the other naming was another one after all: the row's own file is
    // fetched.
    if (ownFileInstead_ && figures.failureCode == DLENGINE_FAILURE_FOREIGN_FILE &&
        launchOwnFileInstead(row))
        return;
    runningRow_.reset();
    // A full disk ends the pass here: the files after it would only meet it too, each
    // leaving a file behind. The cut file keeps what the next pass continues from.
    const bool diskFull = figures.failureCode == DLENGINE_FAILURE_DISK_FULL;
    if (diskFull)
        withdrawPrepared();
    const Launch next = diskFull ? Launch{} : nextLaunch(row);
    session_->updateDownload(row, [&](DownloadRow& failed) {
        failed.outcome = DownloadOutcome::failed;
        failed.problem = DownloadProblem::engine;
        failed.failureCode = figures.failureCode;
    });
    if (diskFull)
        return endPass(PassEnd::diskFull);
    showLaunch(next);
}

bool DownloadController::launchOwnFileInstead(RowId row) {
    const RowFile own = *ownFileInstead_;
    ownFileInstead_.reset();
    const std::optional<DownloadRow> found = session_->download(row);
    DownloadProblem problem = DownloadProblem::none;
    const std::optional<TaskHandle> task =
        found ? launchTask(usableAddress(*found), own, problem, true) : std::nullopt;
    if (!task)
        return false;
    task_ = *task;
    const std::string folder = folderOf(own);
    session_->updateDownload(row, [&](DownloadRow& started) {
        started.totalBytes = 0;
        started.completedBytes = 0;
        started.fileName = own.name;
        started.fileFolder = folder;
    });
    lookSoon();
    return true;
}

// The row after `row`; when the row is no longer in the list (it was emptied or
// replaced meanwhile) the row the list commands set, which is 0 after new rows.
std::size_t DownloadController::indexAfter(RowId row) const {
    const std::vector<RowId> ids = session_->downloadIds();
    const auto found = std::find(ids.begin(), ids.end(), row);
    return found != ids.end() ? static_cast<std::size_t>(found - ids.begin()) + 1
                              : static_cast<std::size_t>(std::max(0, session_->currentRow()));
}

// 时钟1: once a second while a task is watched, the task's state, its row's size and
// percentage, and the speed line.
void DownloadController::tick() {
    clock_ = 0;
    if (!runningRow_ || !status_.watching)
        return;
    later(
        figurePeriod, [this] { tick(); }, &clock_);
    const std::optional<TaskFigures> figures = engine_->queryTask(task_);
    if (!figures)
        return;
    const RowId row = *runningRow_;
    handleState(*figures, true);
    // A row that ended in this tick has its figures; the next row starts with nothing.
    if (runningRow_ == row && status_.watching)
        showFigures(*figures);
}

void DownloadController::showFigures(const TaskFigures& figures) {
    session_->updateDownload(
        *runningRow_,
        [&](DownloadRow& row) {
            row.totalBytes = figures.totalBytes;
            row.completedBytes = figures.completedBytes;
        },
        figures.bytesPerSecond, true);
    status_.speed = speedOf(figures);
    publishStatus();
}
