#include "cli/CliRun.h"

#include "cli/CliOutput.h"
#include "core/AddressCodec.h"
#include "core/CourseSession.h"
#include "core/DownloadTexts.h"
#include "course/CourseProtocol.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"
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

// Takes the session's events on the core's event thread and hands them to the main
// thread, which does all the printing.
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

// Why the download controller refuses `folder` (code page 936), for the terminal: in
// English where the window's text names no folder.
std::string refusalNote(DownloadRefusal reason, const std::string& folder) {
    if (reason == DownloadRefusal::folderTooLong)
        return "the output folder's path is too long for the download engine: " + utf8(folder);
    return utf8(refusalText(reason, folder));
}

// -o as an absolute folder in code page 936 (the current folder when not given), or
// nothing after telling why it cannot be used. Makes nothing: a run that is refused
// leaves no folder behind.
std::optional<std::string> saveFolderFor(const CliOptions& options,
                                         const DownloadController& controller, CliOutput& output) {
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string& given = options.outputDir;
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
    if (const auto problem = controller.folderProblem(cp936)) {
        output.note(refusalNote(*problem, cp936));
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
    DownloadRun(std::shared_ptr<CourseSession> session, DownloadController& controller,
                EventInbox& inbox, CliOutput& output, std::string folder)
        : session_(std::move(session)), controller_(controller), inbox_(inbox), output_(output),
          folder_(std::move(folder)) {}

    // Downloads the lessons. The caller then lets the controller go, which stops the
    // engine: it keeps the control files, so that the next run continues a file where
    // this one left it.
    void run(const std::vector<LessonRow>& lessons);
    // The exit status, once the controller has gone.
    int end();

private:
    enum class Ending { none, passEnded, refused, halted };

    void handle(const SessionEvent& event);
    void catchUp();
    void rowChanged(const sessionEvent::DownloadRowChanged& changed);
    Tally tally() const;
    std::string folderUtf8() const { return utf8(folder_); }

    struct Entry {
        DownloadView view;
        DownloadOutcome outcome = DownloadOutcome::none;
    };

    std::shared_ptr<CourseSession> session_;
    DownloadController& controller_;
    EventInbox& inbox_;
    CliOutput& output_;
    std::string folder_;
    std::vector<Entry> entries_;
    std::unordered_map<RowId, std::size_t> entryOfRow_;
    std::optional<std::size_t> running_;
    Ending ending_ = Ending::none;
    std::optional<PassEnd> passEnd_;
    std::string passEndProxy_; // "host:port" of a proxy that ended the pass
    bool stopped_ = false;
    std::string refusal_;
};

void DownloadRun::run(const std::vector<LessonRow>& lessons) {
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
    controller_.startDownload();
    // Everything comes as events: the rows as they start and end, their figures once a
    // second, and the pass's end.
    while (ending_ == Ending::none) {
        for (const SessionEvent& event : inbox_.take(Clock::now() + 1h))
            handle(event);
        if (ending_ == Ending::none && inbox_.stopRequested()) {
            controller_.stopRunningTask();
            stopped_ = true;
            break;
        }
    }
}

int DownloadRun::end() {
    catchUp();
    if (ending_ == Ending::refused) {
        output_.note(refusal_);
        return exitUnusable;
    }
    if (ending_ == Ending::halted) {
        output_.note("the download engine stopped without finishing the lesson");
        if (running_) {
            Entry& entry = entries_[*running_];
            entry.outcome = DownloadOutcome::failed;
            entry.view.failureReason = "stopped without finishing";
            output_.lessonEnded(entry.view, LessonEnd::failed);
        }
    }
    if (passEnd_ == PassEnd::diskFull)
        output_.note("the disk is full: the lessons after the one it cut were not started; "
                     "run the same command again once there is room");
    if (passEnd_ == PassEnd::proxyUnreachable)
        output_.note("the proxy " + passEndProxy_ +
                     " cannot be reached: the lessons after the one it cut were not started");
    if (passEnd_ == PassEnd::proxyRefused)
        output_.note("the proxy refused the user or password: the lessons after the one it "
                     "cut were not started");
    const Tally counts = tally();
    output_.summary(counts, folderUtf8(), stopped_);
    if (stopped_)
        return exitStopped;
    return counts.failed == 0 && counts.notDone == 0 ? exitAllDone : exitSomeFailed;
}

// Rows whose end has not been told yet (a stop came before their events did) are told
// now, from the session itself, so that the lines and the counts match the folder.
void DownloadRun::catchUp() {
    session_->settle();
    for (const SessionEvent& event : inbox_.take(Clock::now())) {
        if (const auto* changed = std::get_if<sessionEvent::DownloadRowChanged>(&event))
            rowChanged(*changed);
    }
    const std::vector<DownloadRow> rows = session_->downloads();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto found = entryOfRow_.find(rows[index].id);
        if (found != entryOfRow_.end() && entries_[found->second].outcome != rows[index].outcome)
            rowChanged({index, rows[index], 0, false});
    }
}

void DownloadRun::handle(const SessionEvent& event) {
    if (const auto* changed = std::get_if<sessionEvent::DownloadRowChanged>(&event)) {
        rowChanged(*changed);
    } else if (const auto* ended = std::get_if<sessionEvent::DownloadPassEnded>(&event)) {
        passEnd_ = ended->end;
        passEndProxy_ = ended->proxy;
        ending_ = Ending::passEnded;
    } else if (const auto* refused = std::get_if<sessionEvent::DownloadRefused>(&event)) {
        refusal_ = refusalNote(refused->reason, refused->folder);
        ending_ = Ending::refused;
    } else if (const auto* status = std::get_if<sessionEvent::DownloadStatusChanged>(&event)) {
        // The engine paused the task by itself: nothing will come of it any more.
        if (status->status.state == DownloadState::paused && !status->status.paused &&
            !status->status.watching)
            ending_ = Ending::halted;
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
    entry.view.failureReason = utf8(failureReasonText(row));
    switch (row.outcome) {
    case DownloadOutcome::running:
        running_ = index;
        if (!wasRunning)
            output_.lessonStarted(entry.view);
        else if (changed.figuresTick)
            output_.progress(entry.view);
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
    auto session = std::make_shared<CourseSession>();
    auto inbox = std::make_shared<EventInbox>();
    session->addObserver(inbox);
    {
        std::lock_guard lock(inboxMutex);
        signalledInbox = inbox;
    }
    session->setQuality(options.quality);
    session->setFileNaming({options.numbered, options.courseFolder});
    session->setProxyRule(options.proxies);

    // A download has the controller, and with it the engine, from the start: the folder
    // is checked by it before anything is asked of the course service.
    const bool downloading = !options.list && !options.urls;
    GlobalState state;
    std::unique_ptr<DownloadController> controller;
    std::string folder;
    if (downloading) {
        controller = std::make_unique<DownloadController>(session, state);
        const auto usable = saveFolderFor(options, *controller, output);
        if (!usable)
            return exitUnusable;
        folder = *usable;
    }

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
                            (lesson.addressProblem == AddressProblem::timedOut
                                 ? " has no video address (the service did not answer in time): "
                                 : " has no video address: ") +
                            view.title);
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

    // The run goes ahead: the folder is made now, also when no lesson is chosen.
    if (const auto problem = makeSaveFolder(folder)) {
        output.note(utf8(refusalText(*problem, folder)));
        return exitUnusable;
    }
    if (chosen.empty()) {
        output.note("no lesson chosen: the course has " + std::to_string(all.size()) + " lessons");
        output.summary({}, utf8(folder), false);
        return exitAllDone;
    }
    DownloadRun run(session, *controller, *inbox, output, folder);
    run.run(chosen);
    controller.reset();
    return run.end();
}
