#include "cli/CliRun.h"

#include "cli/CliOutput.h"
#include "core/CourseSession.h"
#include "course/CourseProtocol.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"
#include "download/EngineLoader.h"
#include "download/SaveFolder.h"
#include "text/Codepage.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Events and stop requests, handed to the main thread --------------------------------

// Takes the session's events on whichever thread delivers them and hands them to the
// main thread, which does all the printing and all the calls into the controller.
class EventInbox final : public SessionObserver {
public:
    void sessionChanged(const SessionEvent& event) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        wake_.notify_all();
    }

    void requestStop() {
        {
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
        }
        wake_.notify_all();
    }

    bool stopRequested() const {
        std::lock_guard lock(mutex_);
        return stopRequested_;
    }

    // The events so far, waiting for one until `deadline` when there are none and no
    // stop was asked for.
    std::deque<SessionEvent> take(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, deadline, [&] { return !events_.empty() || stopRequested_; });
        return std::exchange(events_, {});
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SessionEvent> events_;
    bool stopRequested_ = false;
};

std::mutex inboxMutex;
std::weak_ptr<EventInbox> signalledInbox;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// ---- Course texts -----------------------------------------------------------------------

std::string utf8(const std::string& cp936) {
    return cp936ToUtf8(cp936);
}

LessonView viewOf(const LessonRow& row) {
    LessonView view;
    view.number = row.number;
    view.title = utf8(row.title);
    view.lessonId = utf8(row.lessonId);
    const std::string address = videoAddressOfCell(row.address);
    view.hasVideo = !address.empty();
    view.address = utf8(address);
    return view;
}

// ---- The save folder --------------------------------------------------------------------

// -o as an absolute folder (code page 936), or nothing after telling why it cannot be used.
std::optional<std::string> saveFolderFor(const std::string& given, CliOutput& output) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path folder = fs::absolute(given.empty() ? fs::path(".") : fs::path(given), error);
    if (error) {
        output.note("cannot use the output folder: " + error.message());
        return std::nullopt;
    }
    folder = folder.lexically_normal();
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    // The controller and the engine take the folder in code page 936; a name with a
    // character outside it would come back with "?" in its place and name another folder.
    const std::string cp936 = utf8ToCp936(text);
    if (cp936ToUtf8(cp936) != text) {
        output.note("the output folder's name has characters that code page 936 cannot "
                    "hold; choose another folder: " +
                    text);
        return std::nullopt;
    }
    // The controller refuses a folder too long for the engine, but only after the parse,
    // and after the check below has made the folder.
    if (!folderFitsEngine(cp936)) {
        output.note("the output folder's path is too long for the download engine: " + text);
        return std::nullopt;
    }
    if (const auto problem = saveFolderProblem(cp936)) {
        output.note(utf8(*problem));
        return std::nullopt;
    }
    return cp936;
}

// ---- Parsing ----------------------------------------------------------------------------

struct ParseOutcome {
    bool stopped = false;
    bool ok = false;
    std::string message; // code page 936
};

ParseOutcome parseCourseAddress(const std::shared_ptr<CourseSession>& session, EventInbox& inbox,
                                const CliOptions& options, const std::string& address,
                                CliOutput& output) {
    const ParseRunId run = startParse(session, options.serviceHost, address);
    for (;;) {
        for (const SessionEvent& event : inbox.take(Clock::now() + 1h)) {
            if (const auto* listed = std::get_if<sessionEvent::LessonListed>(&event)) {
                if (options.lessons.contains(listed->row.number))
                    output.lessonListed(viewOf(listed->row));
            } else if (const auto* resolved = std::get_if<sessionEvent::AddressResolved>(&event)) {
                if (options.lessons.contains(resolved->row.number))
                    output.addressResolved(viewOf(resolved->row));
            } else if (const auto* ended = std::get_if<sessionEvent::ParseEnded>(&event)) {
                if (ended->run == run)
                    return {false, ended->ok, ended->message};
            }
        }
        if (inbox.stopRequested())
            return {true, false, {}};
    }
}

// ---- Downloading ------------------------------------------------------------------------

class DownloadRun final {
public:
    DownloadRun(std::shared_ptr<CourseSession> session, EventInbox& inbox, CliOutput& output,
                std::string folder)
        : session_(std::move(session)), inbox_(inbox), output_(output), folder_(std::move(folder)) {
    }

    int run(const std::vector<LessonRow>& lessons);

private:
    enum class Ending { none, passEnded, refused, stalled };

    void handle(const SessionEvent& event);
    void catchUp();
    void rowChanged(const sessionEvent::DownloadRowChanged& changed);
    void showProgress();
    Tally tally() const;
    std::string folderUtf8() const { return utf8(folder_); }

    struct Entry {
        DownloadView view;
        DownloadOutcome outcome = DownloadOutcome::none;
    };

    std::shared_ptr<CourseSession> session_;
    EventInbox& inbox_;
    CliOutput& output_;
    std::string folder_;
    std::vector<Entry> entries_;
    std::unordered_map<RowId, std::size_t> entryOfRow_;
    std::optional<std::size_t> running_;
    Ending ending_ = Ending::none;
    std::string refusal_;
};

int DownloadRun::run(const std::vector<LessonRow>& lessons) {
    session_->setSaveFolder(folder_);
    // The download list holds the chosen lessons, as double-clicks in the window would
    // put them there.
    for (const LessonRow& lesson : lessons)
        session_->addLessonToDownloads(lesson.id);
    for (const DownloadRow& row : session_->downloads()) {
        Entry entry;
        entry.view.number = lessons[entries_.size()].number;
        entry.view.title = utf8(row.title);
        entryOfRow_[row.id] = entries_.size();
        entries_.push_back(std::move(entry));
    }

    dlengine::XL_Init();
    GlobalState state;
    state.taskInfo = std::make_unique<TaskInfoRecord>();
    state.taskParam = std::make_unique<TaskParamRecord>();
    bool stopped = false;
    {
        DownloadController controller(session_, state);
        controller.startDownload();
        // The figures are taken once a second while a task is watched, as the window's
        // clock does. A controller that watches nothing and has not ended its pass has
        // been left without a task; after a while without any change that is its end.
        Clock::time_point nextTick = Clock::now() + 1s;
        std::uint64_t lastChange = session_->changeCount();
        Clock::time_point lastChangeTime = Clock::now();
        while (ending_ == Ending::none) {
            for (const SessionEvent& event : inbox_.take(nextTick))
                handle(event);
            if (ending_ != Ending::none)
                break;
            if (inbox_.stopRequested()) {
                controller.stopRunningTask();
                stopped = true;
                break;
            }
            const Clock::time_point now = Clock::now();
            if (now < nextTick)
                continue;
            if (session_->downloadStatus().watching) {
                controller.refreshFigures();
                for (const SessionEvent& event : inbox_.take(Clock::now()))
                    handle(event);
                showProgress();
            }
            if (const std::uint64_t change = session_->changeCount(); change != lastChange) {
                lastChange = change;
                lastChangeTime = now;
            } else if (!session_->downloadStatus().watching && ending_ == Ending::none &&
                       now - lastChangeTime >= 3s) {
                ending_ = Ending::stalled;
            }
            nextTick = Clock::now() + 1s;
        }
        // The engine stops every transfer and keeps its control files, so that the next
        // run continues a file where this one left it.
        dlengine::XL_UnInit();
    }
    catchUp();

    if (ending_ == Ending::refused) {
        output_.note(refusal_);
        return exitUnusable;
    }
    if (ending_ == Ending::stalled) {
        output_.note("the download engine stopped without finishing the lesson");
        if (running_) {
            Entry& entry = entries_[*running_];
            entry.outcome = DownloadOutcome::failed;
            entry.view.failureReason = "stopped without finishing";
            output_.lessonEnded(entry.view, LessonEnd::failed);
        }
    }
    const Tally counts = tally();
    output_.summary(counts, folderUtf8(), stopped);
    if (stopped)
        return exitStopped;
    return counts.failed == 0 && counts.notDone == 0 ? exitAllDone : exitSomeFailed;
}

// Rows whose end has not been told yet (a stop came before their events did) are told
// now, from the session itself, so that the lines and the counts match the folder.
void DownloadRun::catchUp() {
    for (const SessionEvent& event : inbox_.take(Clock::now())) {
        if (const auto* changed = std::get_if<sessionEvent::DownloadRowChanged>(&event))
            rowChanged(*changed);
    }
    const std::vector<DownloadRow> rows = session_->downloads();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto found = entryOfRow_.find(rows[index].id);
        if (found != entryOfRow_.end() && entries_[found->second].outcome != rows[index].outcome)
            rowChanged({index, rows[index], 0});
    }
}

void DownloadRun::handle(const SessionEvent& event) {
    if (const auto* changed = std::get_if<sessionEvent::DownloadRowChanged>(&event)) {
        rowChanged(*changed);
    } else if (std::get_if<sessionEvent::DownloadPassEnded>(&event)) {
        ending_ = Ending::passEnded;
    } else if (const auto* message = std::get_if<sessionEvent::MessageRequested>(&event)) {
        // The controller refused to start: the folder is unusable.
        refusal_ = utf8(message->text);
        ending_ = Ending::refused;
    } else if (const auto* status = std::get_if<sessionEvent::DownloadStatusChanged>(&event)) {
        static const std::string tooLong = utf8ToCp936("保存路径过长");
        if (status->status.stateText == tooLong) {
            refusal_ = "the output folder's path is too long for the download engine";
            ending_ = Ending::refused;
        }
    }
}

void DownloadRun::rowChanged(const sessionEvent::DownloadRowChanged& changed) {
    const auto found = entryOfRow_.find(changed.row.id);
    if (found == entryOfRow_.end())
        return;
    const std::size_t index = found->second;
    Entry& entry = entries_[index];
    const DownloadRow& row = changed.row;
    const bool wasRunning = entry.outcome == DownloadOutcome::running;
    const DownloadOutcome before = entry.outcome;
    entry.outcome = row.outcome;
    entry.view.fileName = utf8(row.fileName);
    entry.view.totalBytes = row.totalBytes;
    entry.view.completedBytes = row.completedBytes;
    entry.view.bytesPerSecond = changed.bytesPerSecond;
    entry.view.failureCode = row.failureCode;
    entry.view.failureReason = utf8(row.failureReason);
    switch (row.outcome) {
    case DownloadOutcome::running:
        running_ = index;
        if (!wasRunning)
            output_.lessonStarted(entry.view);
        break;
    case DownloadOutcome::finished:
    case DownloadOutcome::existing:
    case DownloadOutcome::failed:
        if (running_ == index)
            running_.reset();
        if (before != row.outcome) {
            output_.lessonEnded(entry.view,
                                row.outcome == DownloadOutcome::finished   ? LessonEnd::finished
                                : row.outcome == DownloadOutcome::existing ? LessonEnd::existing
                                                                           : LessonEnd::failed);
        }
        break;
    case DownloadOutcome::none:
        if (running_ == index)
            running_.reset();
        break;
    }
}

void DownloadRun::showProgress() {
    if (running_)
        output_.progress(entries_[*running_].view);
}

Tally DownloadRun::tally() const {
    Tally counts;
    for (const Entry& entry : entries_) {
        switch (entry.outcome) {
        case DownloadOutcome::finished:
            ++counts.finished;
            break;
        case DownloadOutcome::existing:
            ++counts.existing;
            break;
        case DownloadOutcome::failed:
            ++counts.failed;
            break;
        default:
            ++counts.notDone;
            break;
        }
    }
    return counts;
}

} // namespace

void takeStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader that goes away (a pipe into `head`) makes writes fail, not end the run in
    // the middle of a file.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
        int received = 0;
        for (int count = 0;; ++count) {
            if (sigwait(&set, &received) != 0)
                continue;
            std::shared_ptr<EventInbox> inbox;
            {
                std::lock_guard lock(inboxMutex);
                inbox = signalledInbox.lock();
            }
            if (count == 0 && inbox) {
                inbox->requestStop();
                continue;
            }
            // Nothing to stop yet, or asked a second time: end at once.
            static const char message[] = "\ncoursedl-cli: stopped\n";
            [[maybe_unused]] const auto written =
                ::write(STDERR_FILENO, message, sizeof message - 1);
            std::_Exit(exitStopped);
        }
    }).detach();
}

int runCli(const CliOptions& options) {
    const OutputForm form = options.json              ? OutputForm::json
                            : ::isatty(STDOUT_FILENO) ? OutputForm::terminal
                                                      : OutputForm::plain;
    CliOutput output(form, stdout, stderr);

    const std::string address = utf8ToCp936(options.address);
    const std::string courseId = courseIdFromAddress(address);
    if (courseId.empty()) {
        output.note("the address holds no course id (expected …/course/introduction/ID.htm): " +
                    options.address);
        return exitUnusable;
    }
    // The id goes into the request's form body as it stands: a character such as "&" or
    // "=" would add fields of its own to the request.
    if (courseId.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_.") != std::string::npos) {
        output.note("the course id in the address may hold only letters, digits, \"-\", \"_\" "
                    "and \".\": " +
                    utf8(courseId));
        return exitUnusable;
    }
    const bool downloading = !options.list && !options.urls;
    std::string folder;
    if (downloading) {
        const auto usable = saveFolderFor(options.outputDir, output);
        if (!usable)
            return exitUnusable;
        folder = *usable;
    }

    auto session = std::make_shared<CourseSession>();
    auto inbox = std::make_shared<EventInbox>();
    session->addObserver(inbox);
    {
        std::lock_guard lock(inboxMutex);
        signalledInbox = inbox;
    }
    session->setQuality(options.quality);

    const ParseOutcome parsed = parseCourseAddress(session, *inbox, options, address, output);
    if (parsed.stopped) {
        output.note("stopped while parsing the course");
        return exitStopped;
    }
    if (!parsed.ok) {
        output.note(utf8(parsed.message));
        return exitUnusable;
    }
    const std::vector<LessonRow> all = session->lessons();
    if (const auto problem = options.lessons.problemWith(static_cast<int>(all.size()))) {
        output.note("--lessons: " + *problem);
        return exitUnusable;
    }
    std::vector<LessonRow> chosen;
    for (const LessonRow& lesson : all) {
        if (options.lessons.contains(lesson.number))
            chosen.push_back(lesson);
    }

    if (options.list || options.urls) {
        int withoutVideo = 0;
        for (const LessonRow& lesson : chosen) {
            const LessonView view = viewOf(lesson);
            if (options.urls && !view.hasVideo) {
                ++withoutVideo;
                output.note("lesson " + std::to_string(view.number) +
                            " has no video address: " + view.title);
            }
            // With --json the lessons were told as they were listed and looked up.
            if (options.json)
                continue;
            if (options.list)
                output.listLine(view);
            else if (view.hasVideo)
                output.addressLine(view);
        }
        return options.urls && withoutVideo > 0 ? exitSomeFailed : exitAllDone;
    }

    if (chosen.empty()) {
        output.note("no lesson chosen: the course has " + std::to_string(all.size()) + " lessons");
        output.summary({}, utf8(folder), false);
        return exitAllDone;
    }
    return DownloadRun(session, *inbox, output, folder).run(chosen);
}
