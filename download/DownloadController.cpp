#include "download/DownloadController.h"

#include "core/DownloadTexts.h"
#include "course/ParseWorkers.h"
#include "download/EngineLoader.h"
#include "download/FileNames.h"
#include "download/SaveFolder.h"
#include "text/Codepage.h"

#include <sys/prctl.h>

#include <algorithm>
#include <array>

namespace {

// Engine states of "当前状态".
constexpr std::int32_t stateFailed = 1;
constexpr std::int32_t statePaused = 2;
constexpr std::int32_t stateFinished = 4;

struct Texts {
    std::string noTask = utf8ToCp936("无下载任务");
    std::string info = utf8ToCp936("信息：");
    std::string folderTooLong = utf8ToCp936("保存路径过长");
    std::string passEnded = utf8ToCp936("下载结束");
    std::array<std::string, 7> states = {
        std::string(), utf8ToCp936("已取消"),   utf8ToCp936("已暂停"),  utf8ToCp936("下载中"),
        std::string(), utf8ToCp936("发送请求"), utf8ToCp936("结束请求")};
};

const Texts& texts() {
    static const Texts converted;
    return converted;
}

bool isDone(const DownloadRow& row) {
    return row.outcome == DownloadOutcome::finished || row.outcome == DownloadOutcome::existing;
}

} // namespace

std::chrono::microseconds pollDelay(std::int64_t totalBytes, std::int64_t completedBytes,
                                    std::int32_t bytesPerSecond,
                                    std::chrono::microseconds sinceStart) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // A short file is done within a few milliseconds of its start; every moment between
    // its end and the next file's start is lost to the whole course. Every pause of the
    // watcher costs the processor some 25 us of the kernel's time however short it is,
    // and lasts that much longer than asked: for the first half millisecond, while the
    // reply is on its way and a tiny file may already be complete, the watcher only
    // lets other threads go first; then it pauses 50 us at a time.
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

DownloadController::DownloadController(std::shared_ptr<CourseSession> session, GlobalState& state)
    : session_(std::move(session)), state_(state) {
    if (!state_.taskInfo)
        state_.taskInfo = std::make_unique<TaskInfoRecord>();
    if (!state_.taskParam)
        state_.taskParam = std::make_unique<TaskParamRecord>();
    status_ = session_->downloadStatus();
    watcher_ = std::thread([this] { watch(); });
}

DownloadController::~DownloadController() {
    {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void DownloadController::publishStatus() {
    session_->setDownloadStatus(status_);
    wake_.notify_all();
}

void DownloadController::startDownload() {
    std::lock_guard lock(mutex_);
    const std::vector<DownloadRow> rows = session_->downloads();
    if (rows.empty()) {
        session_->requestMessage(texts().noTask, texts().info);
        return;
    }
    const std::string folder = session_->saveFolder();
    if (!folderFitsEngine(folder)) {
        status_.stateText = texts().folderTooLong;
        publishStatus();
        return;
    }
    if (const auto problem = saveFolderProblem(folder)) {
        session_->requestMessage(*problem, texts().info);
        return;
    }
    // Two tasks writing the same file would corrupt it: a task still running is
    // stopped before its row starts again.
    if (runningRow_) {
        dlengine::XL_StopTask(state_.currentTaskHandle);
        session_->updateDownload(*runningRow_,
                                 [](DownloadRow& row) { row.outcome = DownloadOutcome::none; });
        runningRow_.reset();
    }
    status_.paused = false;
    int start = session_->currentRow();
    if (start < 0 || start >= static_cast<int>(rows.size()))
        start = 0; // a new pass over the rows not yet done
    startFrom(static_cast<std::size_t>(start));
}

std::string DownloadController::usableAddress(const DownloadRow& row) {
    const auto cached = addresses_.find(row.id);
    if (cached != addresses_.end())
        return cached->second;
    // A row without an address could never be downloaded.
    std::string address = videoAddressOfCell(row.address);
    addresses_.emplace(row.id, address);
    return address;
}

// The rows' file names, worked out again only when the list's rows change; between two
// files of a course nothing but the rows' outcomes does.
void DownloadController::nameRows() {
    const std::vector<DownloadRow> rows = session_->downloads();
    const std::string fallbackExtension = session_->chosenExtension();
    std::vector<NamedFile> files;
    files.reserve(rows.size());
    namedRows_.clear();
    for (const DownloadRow& row : rows) {
        files.push_back({row.title, row.extension.empty() ? fallbackExtension : row.extension,
                         !usableAddress(row).empty(), row.titleCopy});
        namedRows_.push_back(row.id);
    }
    fileNames_ = uniqueFileNames(files);
}

void DownloadController::startFrom(std::size_t index) {
    showLaunch(launchFrom(index));
}

// Hands the first row from `index` on that is not done to the engine. Rows that cannot
// be started are passed over with their reason. Nothing of the session changes here:
// the engine has the next file before anyone is told about the last one.
DownloadController::Launch DownloadController::launchFrom(std::size_t index) {
    Launch launch;
    if (session_->downloadIds() != namedRows_)
        nameRows();
    launch.rows = namedRows_.size();
    for (std::size_t i = index; i < namedRows_.size(); ++i) {
        const std::optional<DownloadRow> found = session_->download(namedRows_[i]);
        if (!found || isDone(*found))
            continue;
        const std::string address = usableAddress(*found);
        std::string problem;
        if (address.empty())
            problem = found->addressProblem == AddressProblem::timedOut ? addressTimedOutReason()
                                                                        : noAddressReason();
        else if (cp936ToUtf16(address).size() > TaskParamRecord::longestUrlUnits)
            problem = addressTooLongReason(); // the record would cut it: another file
        else if (launchTask(address, fileNames_[i])) {
            launch.started = found->id;
            launch.index = i;
            return launch;
        } else
            problem = taskNotPreparedReason(); // the records cannot be laid out
        launch.passedOver.push_back({found->id, std::move(problem)});
    }
    return launch;
}

bool DownloadController::launchTask(const std::string& address, const std::string& fileName) {
    std::string folder = session_->saveFolder() + "/";
    state_.taskParam->defineFields(address, {}, {}, fileName, folder, false, true, true);
    state_.taskInfo->defineFields();
    std::uint8_t* param = state_.taskParam->baseAddress();
    if (param == nullptr || state_.taskInfo->baseAddress() == nullptr)
        return false;
    state_.decodedAddress = address;
    state_.fileName = fileName;
    state_.saveFolder = std::move(folder);
    state_.currentTaskHandle = dlengine::XL_CreateTask(param);
    dlengine::XL_StartTask(state_.currentTaskHandle);
    taskStarted_ = std::chrono::steady_clock::now();
    nextPoll_ = pollDelay(0, 0, 0, std::chrono::microseconds(0));
    return true;
}

void DownloadController::showLaunch(const Launch& launch) {
    for (const auto& [row, problem] : launch.passedOver) {
        session_->updateDownload(row, [&](DownloadRow& failed) {
            failed.outcome = DownloadOutcome::failed;
            failed.failureCode = 0;
            failed.failureReason = problem;
        });
    }
    if (!launch.started)
        return endPass();
    const std::string& fileName = fileNames_[launch.index];
    runningRow_ = launch.started;
    session_->setCurrentRow(static_cast<int>(launch.index));
    session_->updateDownload(*launch.started, [&](DownloadRow& started) {
        started.outcome = DownloadOutcome::running;
        started.totalBytes = 0;
        started.completedBytes = 0;
        started.failureCode = 0;
        started.failureReason.clear();
        started.fileName = fileName;
    });
    position_ = positionText(static_cast<int>(launch.index) + 1, static_cast<int>(launch.rows));
    status_.watching = true;
    status_.stateText = texts().states[5];
    status_.speedLine = speedText(0, 0, 0) + "    " + position_;
    publishStatus();
}

void DownloadController::endPass() {
    DownloadCounts counts;
    const std::vector<DownloadRow> rows = session_->downloads();
    for (const DownloadRow& row : rows) {
        counts.finished += row.outcome == DownloadOutcome::finished;
        counts.existing += row.outcome == DownloadOutcome::existing;
        counts.failed += row.outcome == DownloadOutcome::failed;
    }
    runningRow_.reset();
    session_->setCurrentRow(static_cast<int>(rows.size()));
    status_.watching = false;
    status_.stateText = texts().passEnded;
    status_.speedLine = passSummaryText(counts);
    publishStatus();
    session_->endDownloadPass(counts);
}

bool DownloadController::queryTask() {
    TaskInfoRecord& info = *state_.taskInfo;
    return info.baseAddress() != nullptr &&
           dlengine::XL_QueryTaskInfoEx(state_.currentTaskHandle, info.baseAddress()) != 0;
}

void DownloadController::handleState(std::int32_t state, bool showStateText) {
    switch (state) {
    case stateFinished:
        finishRow();
        break;
    case stateFailed:
        failRow();
        break;
    case statePaused:
        // Paused by the engine itself: no more polling until "继续".
        status_.stateText = texts().states[statePaused];
        status_.watching = false;
        publishStatus();
        break;
    case 3:
    case 5:
    case 6:
        if (showStateText) {
            status_.stateText = texts().states[static_cast<std::size_t>(state)];
            publishStatus();
        }
        break;
    default:
        break;
    }
}

void DownloadController::finishRow() {
    const RowId row = *runningRow_;
    runningRow_.reset();
    const TaskInfoRecord& info = *state_.taskInfo;
    const std::int64_t total = info.totalSize();
    // The engine wrote nothing when the complete file was already in the folder.
    const bool existing = info.createFile() == 0;
    const Launch next = launchFrom(indexAfter(row));
    session_->updateDownload(row, [&](DownloadRow& done) {
        done.totalBytes = total;
        done.completedBytes = total;
        done.outcome = existing ? DownloadOutcome::existing : DownloadOutcome::finished;
    });
    if (!existing)
        session_->requestCompletionSound();
    showLaunch(next);
}

void DownloadController::failRow() {
    const RowId row = *runningRow_;
    runningRow_.reset();
    const std::int32_t code = state_.taskInfo->failureCode();
    const Launch next = launchFrom(indexAfter(row));
    session_->updateDownload(row, [&](DownloadRow& failed) {
        failed.outcome = DownloadOutcome::failed;
        failed.failureCode = code;
        failed.failureReason = engineFailureReason(code);
    });
    showLaunch(next);
}

// The row after `row`; when the row is no longer in the list (it was emptied or
// replaced meanwhile) the row the list commands set, which is 0 after new rows.
std::size_t DownloadController::indexAfter(RowId row) const {
    const std::vector<RowId> ids = session_->downloadIds();
    const auto found = std::find(ids.begin(), ids.end(), row);
    return found != ids.end() ? static_cast<std::size_t>(found - ids.begin()) + 1
                              : static_cast<std::size_t>(std::max(0, session_->currentRow()));
}

void DownloadController::refreshFigures() {
    std::lock_guard lock(mutex_);
    if (!runningRow_ || !queryTask())
        return;
    handleState(state_.taskInfo->state(), true);
    if (!runningRow_)
        return;
    // After a file that finished in this tick these are the next task's first figures.
    const TaskInfoRecord& info = *state_.taskInfo;
    const std::int64_t total = info.totalSize();
    const std::int64_t completed = info.downloadedBytes();
    const std::int32_t speed = info.speed();
    session_->updateDownload(
        *runningRow_,
        [&](DownloadRow& row) {
            row.totalBytes = total;
            row.completedBytes = completed;
        },
        speed);
    status_.speedLine =
        speedText(speed, info.availableSources(), info.totalSources()) + "    " + position_;
    publishStatus();
}

void DownloadController::pauseClicked() {
    std::lock_guard lock(mutex_);
    status_.paused = !status_.paused;
    // Only a task whose row is being downloaded is paused or resumed: "继续" after the
    // end of a pass would otherwise start the last task again, unwatched, and write a
    // file behind a row that reads failed.
    if (runningRow_) {
        if (status_.paused)
            dlengine::XL_StopTask(state_.currentTaskHandle);
        else
            dlengine::XL_StartTask(state_.currentTaskHandle);
    }
    status_.watching = !status_.paused && runningRow_.has_value();
    publishStatus();
}

void DownloadController::stopRunningTask() {
    std::lock_guard lock(mutex_);
    if (runningRow_)
        dlengine::XL_StopTask(state_.currentTaskHandle);
    status_.watching = false;
    publishStatus();
}

void DownloadController::watch() {
    // Early in a task it is asked about every 50 us; with the kernel's usual 50 us of
    // timer slack each of those pauses would last twice as long, and a short file's end
    // would be seen that much later.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    std::unique_lock lock(mutex_);
    while (!shutdown_) {
        if (!status_.watching || !runningRow_) {
            wake_.wait(lock);
            continue;
        }
        if (nextPoll_.count() > 0) {
            wake_.wait_for(lock, nextPoll_);
        } else {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        if (shutdown_ || !status_.watching || !runningRow_ || !queryTask())
            continue;
        const TaskInfoRecord& info = *state_.taskInfo;
        const std::int32_t state = info.state();
        if (state == stateFinished || state == stateFailed || state == statePaused)
            handleState(state, false);
        else
            nextPoll_ = pollDelay(info.totalSize(), info.downloadedBytes(), info.speed(),
                                  std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - taskStarted_));
    }
}
