#include "cli/CliRun.h"

#include "cli/CliOutput.h"
#include "cli/FailureReasons.h"
#include "cli/Language.h"
#include "core/AddressCodec.h"
#include "core/CourseSession.h"
#include "core/WakeSignal.h"
#include "course/CourseProtocol.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"
#include "download/SaveFolder.h"
#include "text/Codepage.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Events and stop requests, handed to the main thread --------------------------------

// The engine paused the task by itself: nothing will come of it any more.
bool haltedByEngine(const DownloadStatus& status) {
    return status.state == DownloadState::paused && !status.paused && !status.watching;
}

// The events the command line acts on: the parse's, the download rows' and the pass's,
// and a status that says the engine halted. The rest (the window's status texts and
// buttons, a row the command line appended itself, the queue's count growing as lessons
// are added) would only wake the main thread for nothing, several times for every lesson.
bool actedOn(const SessionEvent& event) {
    if (const auto* status = std::get_if<sessionEvent::DownloadStatusChanged>(&event))
        return haltedByEngine(status->status);
    return std::holds_alternative<sessionEvent::LessonListed>(event) ||
           std::holds_alternative<sessionEvent::AddressResolved>(event) ||
           std::holds_alternative<sessionEvent::ParseEnded>(event) ||
           std::holds_alternative<sessionEvent::DownloadRowChanged>(event) ||
           std::holds_alternative<sessionEvent::DownloadPassEnded>(event) ||
           std::holds_alternative<sessionEvent::DownloadRefused>(event);
}

// Takes the session's events on the core's event thread and hands those it acts on to
// the main thread, which does all the printing.
class EventInbox final : public SessionObserver {
public:
    void sessionChanged(const SessionEvent& event) override {
        if (!actedOn(event))
            return;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        wake_.notifyAll();
    }

    void sessionChangedAll(const std::deque<SessionEvent>& events) override {
        bool taken = false;
        {
            std::lock_guard lock(mutex_);
            for (const SessionEvent& event : events) {
                if (actedOn(event)) {
                    events_.push_back(event);
                    taken = true;
                }
            }
        }
        if (taken)
            wake_.notifyAll();
    }

    void requestStop() {
        {
            std::lock_guard lock(mutex_);
            stopRequested_ = true;
        }
        wake_.notifyAll();
    }

    bool stopRequested() const {
        std::lock_guard lock(mutex_);
        return stopRequested_;
    }

    // The terminal's width changed (SIGWINCH).
    void tellResized() {
        {
            std::lock_guard lock(mutex_);
            resized_ = true;
        }
        wake_.notifyAll();
    }

    // Whether the terminal's width changed since the last call.
    bool takeResized() {
        std::lock_guard lock(mutex_);
        return std::exchange(resized_, false);
    }

    // The events so far, waiting for one until `deadline` when there are none and no
    // stop was asked for.
    std::deque<SessionEvent> take(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        wake_.waitUntil(lock, deadline,
                        [&] { return !events_.empty() || stopRequested_ || resized_; });
        return std::exchange(events_, {});
    }

private:
    mutable std::mutex mutex_;
    WakeSignal wake_;
    std::deque<SessionEvent> events_;
    bool stopRequested_ = false;
    bool resized_ = false;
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

// The stop signals and SIGWINCH, taken by the signal thread.
sigset_t takenSignals() {
    sigset_t set = stopSignals();
    sigaddset(&set, SIGWINCH);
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

// Why the download controller refuses `folder` (code page 936), for the terminal.
std::string refusalNote(DownloadRefusal reason, const std::string& folder) {
    const std::string shown = utf8(folder);
    switch (reason) {
    case DownloadRefusal::emptyList:
        return _("no lesson to download");
    case DownloadRefusal::noFolder:
        return _("no output folder");
    case DownloadRefusal::relativeFolder:
        return filled(_("the output folder must be a full path beginning with /: {1}"), {shown});
    case DownloadRefusal::folderCannotBeMade:
        return filled(_("the output folder cannot be made: {1}"), {shown});
    case DownloadRefusal::folderNotWritable:
        return filled(_("the output folder cannot be written: {1}"), {shown});
    case DownloadRefusal::folderTooLong:
        break;
    }
    return filled(_("the output folder's path is too long for the download engine: {1}"), {shown});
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
        output.note(filled(_("cannot use the output folder: {1}"), {given}));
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
        output.note(filled(_("the output folder's name has characters that code page 936 cannot "
                             "hold; choose another folder: {1}"),
                           {text}));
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
        // No progress line is shown while parsing; taken, or it would wake the wait again.
        inbox.takeResized();
    }
}

// ---- Downloading ------------------------------------------------------------------------

class DownloadRun final {
public:
    DownloadRun(std::shared_ptr<CourseSession> session, DownloadController& controller,
                EventInbox& inbox, CliOutput& output, std::string folder, const CliOptions& options)
        : session_(std::move(session)), controller_(controller), inbox_(inbox), output_(output),
          folder_(std::move(folder)), options_(options) {}

    // Parses the course (run `parse`) and downloads the chosen lessons while the parse goes
    // on: each lesson is added to the download list, in course order, as soon as its
    // address is known, and the first starts at once. The exit status when the run ends
    // before anything was downloaded (the course could not be parsed, no lesson was
    // chosen, a stop during the parse); otherwise nothing, and the caller lets the
    // controller go, which stops the engine (it keeps the control files, so that the next
    // run continues a file where this one left it), and asks end().
    std::optional<int> run(ParseRunId parse);
    // The exit status, once the controller has gone.
    int end();

private:
    enum class Ending { none, passEnded, refused, halted };

    void handle(const SessionEvent& event);
    void handleParse(const SessionEvent& event);
    void chooseLessons();
    void addReadyLessons();
    void catchUp();
    void rowChanged(const sessionEvent::DownloadRowChanged& changed);
    Tally tally() const;
    std::string folderUtf8() const { return utf8(folder_); }

    struct Entry {
        DownloadView view;
        DownloadOutcome outcome = DownloadOutcome::none;
        bool fetchingAddress = false;
    };
    void showProgress(const Entry& entry, bool justStarted);

    std::shared_ptr<CourseSession> session_;
    DownloadController& controller_;
    EventInbox& inbox_;
    CliOutput& output_;
    std::string folder_;
    const CliOptions& options_;

    // The parse, as far as it has come.
    ParseRunId parse_ = 0;
    bool chosen_ = false; // the lessons are listed and the chosen ones known
    bool parseEnded_ = false;
    std::vector<LessonRow> lessons_; // the chosen ones, in course order
    std::unordered_set<RowId> resolved_;
    std::size_t nextToAdd_ = 0;
    bool downloading_ = false;
    std::optional<int> earlyEnd_;

    std::vector<Entry> entries_; // one per chosen lesson
    std::unordered_map<RowId, std::size_t> entryOfRow_;
    std::set<std::size_t> running_;
    Ending ending_ = Ending::none;
    std::optional<PassEnd> passEnd_;
    std::string passEndProxy_; // "host:port" of a proxy that ended the pass
    bool stopped_ = false;
    std::string refusal_;
};

std::optional<int> DownloadRun::run(ParseRunId parse) {
    parse_ = parse;
    session_->setSaveFolder(folder_);
    // Everything comes as events: the lessons and their addresses, the rows as they start
    // and end, their figures once a second, and the pass's end.
    while (ending_ == Ending::none) {
        for (const SessionEvent& event : inbox_.take(Clock::now() + 1h)) {
            handleParse(event);
            if (earlyEnd_)
                return earlyEnd_;
            handle(event);
        }
        if (inbox_.takeResized())
            output_.terminalResized();
        if (ending_ == Ending::none && inbox_.stopRequested()) {
            if (!downloading_) {
                output_.note(_("stopped while parsing the course"));
                return exitStopped;
            }
            controller_.stopRunningTask();
            stopped_ = true;
            break;
        }
    }
    return std::nullopt;
}

void DownloadRun::handleParse(const SessionEvent& event) {
    if (const auto* listed = std::get_if<sessionEvent::LessonListed>(&event)) {
        if (options_.lessons.contains(listed->row.number))
            output_.lessonListed(viewOf(listed->row));
    } else if (const auto* resolved = std::get_if<sessionEvent::AddressResolved>(&event)) {
        if (options_.lessons.contains(resolved->row.number))
            output_.addressResolved(viewOf(resolved->row));
        resolved_.insert(resolved->row.id);
        if (!chosen_)
            chooseLessons();
        addReadyLessons();
    } else if (const auto* ended = std::get_if<sessionEvent::ParseEnded>(&event)) {
        if (ended->run != parse_)
            return;
        if (!ended->ok) {
            output_.note(parseFailureText(ended->message));
            earlyEnd_ = exitUnusable;
            return;
        }
        parseEnded_ = true;
        if (!chosen_)
            chooseLessons();
        addReadyLessons();
    }
}

// Once the course's lessons are listed: the chosen ones, and the folder made (the run
// goes ahead now, also when no lesson is chosen).
void DownloadRun::chooseLessons() {
    chosen_ = true;
    const std::vector<LessonRow> all = session_->lessons();
    if (const auto problem = options_.lessons.problemWith(static_cast<int>(all.size()))) {
        output_.note("--lessons: " + *problem);
        earlyEnd_ = exitUnusable;
        return;
    }
    if (const auto problem = makeSaveFolder(folder_)) {
        output_.note(refusalNote(*problem, folder_));
        earlyEnd_ = exitUnusable;
        return;
    }
    for (const LessonRow& lesson : all) {
        if (!options_.lessons.contains(lesson.number))
            continue;
        lessons_.push_back(lesson);
        Entry entry;
        entry.view.number = lesson.number;
        entry.view.title = utf8(lesson.title);
        entries_.push_back(std::move(entry));
    }
    if (lessons_.empty()) {
        output_.note(filled(all.size() == 1 ? _("no lesson chosen: the course has {1} lesson")
                                            : _("no lesson chosen: the course has {1} lessons"),
                            {std::to_string(all.size())}));
        output_.summary({}, folderUtf8(), false);
        earlyEnd_ = exitAllDone;
        return;
    }
    controller_.setRowsToCome(true);
}

// The chosen lessons whose addresses are known, in course order up to the first that is
// still being asked for, go to the download list (as double-clicks in the window would
// put them there); a lesson without an address too, to be reported in its place. The
// first starts the download.
void DownloadRun::addReadyLessons() {
    if (earlyEnd_)
        return;
    const std::size_t before = nextToAdd_;
    while (nextToAdd_ < lessons_.size() &&
           (parseEnded_ || resolved_.contains(lessons_[nextToAdd_].id))) {
        session_->addLessonToDownloads(lessons_[nextToAdd_].id);
        if (const std::optional<RowId> added = session_->lastDownloadId())
            entryOfRow_[*added] = nextToAdd_;
        ++nextToAdd_;
    }
    if (nextToAdd_ == before)
        return;
    if (!downloading_) {
        downloading_ = true;
        controller_.startDownload();
    }
    if (nextToAdd_ == lessons_.size())
        controller_.setRowsToCome(false);
}

int DownloadRun::end() {
    catchUp();
    if (ending_ == Ending::refused) {
        output_.note(refusal_);
        return exitUnusable;
    }
    if (ending_ == Ending::halted) {
        output_.note(_("the download engine stopped without finishing the lesson"));
        for (const std::size_t index : std::exchange(running_, {})) {
            Entry& entry = entries_[index];
            entry.outcome = DownloadOutcome::failed;
            const FailureReason halted = engineHaltedReason();
            entry.view.failureReasonCode = halted.code;
            entry.view.failureReason = halted.text;
            output_.lessonEnded(entry.view, LessonEnd::failed);
        }
    }
    if (passEnd_ == PassEnd::diskFull)
        output_.note(_("the disk is full: the lessons after the one it cut were not started; "
                       "run the same command again once there is room"));
    if (passEnd_ == PassEnd::proxyUnreachable)
        output_.note(filled(_("the proxy {1} cannot be reached: the lessons after the one it "
                              "cut were not started"),
                            {passEndProxy_}));
    if (passEnd_ == PassEnd::proxyRefused)
        output_.note(_("the proxy refused the user or password: the lessons after the one it "
                       "cut were not started"));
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
        if (haltedByEngine(status->status))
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
    const FailureReason reason = failureReasonOf(row);
    entry.view.failureReasonCode = reason.code;
    entry.view.failureReason = reason.text;
    const bool refreshing = row.fetchingAddress && !entry.fetchingAddress;
    entry.fetchingAddress = row.fetchingAddress;
    switch (row.outcome) {
    case DownloadOutcome::running:
        running_.insert(index);
        if (refreshing)
            output_.addressRefreshing(entry.view);
        if (!wasRunning || changed.figuresTick)
            showProgress(entry, !wasRunning);
        break;
    case DownloadOutcome::finished:
    case DownloadOutcome::existing:
    case DownloadOutcome::failed:
        running_.erase(index);
        if (before != row.outcome) {
            output_.lessonEnded(entry.view,
                                row.outcome == DownloadOutcome::finished   ? LessonEnd::finished
                                : row.outcome == DownloadOutcome::existing ? LessonEnd::existing
                                                                           : LessonEnd::failed);
        }
        break;
    case DownloadOutcome::none:
        running_.erase(index);
        break;
    }
}

// One lesson at a time: its own progress line. Several: their events one by one, and on
// a terminal one line for all of them.
void DownloadRun::showProgress(const Entry& entry, bool justStarted) {
    if (options_.jobs == 1 || output_.form() != OutputForm::terminal)
        return justStarted ? output_.lessonStarted(entry.view) : output_.progress(entry.view);
    PassProgress pass;
    pass.running = static_cast<int>(running_.size());
    std::int64_t rest = 0;
    bool restKnown = true;
    for (const std::size_t index : running_) {
        const DownloadView& view = entries_[index].view;
        pass.bytesPerSecond += view.bytesPerSecond;
        if (view.totalBytes.value_or(0) <= 0)
            restKnown = false;
        else
            rest += std::max<std::int64_t>(0, *view.totalBytes - view.completedBytes);
    }
    if (restKnown && pass.bytesPerSecond > 0)
        pass.secondsLeft = (rest + pass.bytesPerSecond - 1) / pass.bytesPerSecond;
    output_.passProgress(pass);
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
    const sigset_t set = takenSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Told in the run's language; looked up before a signal comes.
    static const std::string stoppedMessage = "\ncoursedl-cli: " + _("stopped") + "\n";
    // A reader that goes away (a pipe into `head`) makes writes fail, not end the run in
    // the middle of a file.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
        int received = 0;
        for (int stops = 0;;) {
            if (sigwait(&set, &received) != 0)
                continue;
            std::shared_ptr<EventInbox> inbox;
            {
                std::lock_guard lock(inboxMutex);
                inbox = signalledInbox.lock();
            }
            if (received == SIGWINCH) {
                if (inbox)
                    inbox->tellResized();
                continue;
            }
            if (stops++ == 0 && inbox) {
                inbox->requestStop();
                continue;
            }
            // Nothing to stop yet, or asked a second time: end at once.
            [[maybe_unused]] const auto written =
                ::write(STDERR_FILENO, stoppedMessage.data(), stoppedMessage.size());
            std::_Exit(exitStopped);
        }
    }).detach();
}

namespace {

// Whether the address names a course id that may go into a request; the reason is told
// when it does not.
bool namesUsableCourse(const CliOptions& options, const std::string& address, CliOutput& output) {
    const std::string courseId = courseIdFromAddress(address);
    if (courseId.empty()) {
        output.note(filled(_("the address holds no course id (expected "
                             "…/course/introduction/ID.htm): {1}"),
                           {options.address}));
        return false;
    }
    // The id goes into the request's form body as it stands: a character such as "&" or
    // "=" would add fields of its own to the request.
    if (courseId.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_.") != std::string::npos) {
        output.note(filled(_("the course id in the address may hold only letters, digits, "
                             "\"-\", \"_\" and \".\": {1}"),
                           {utf8(courseId)}));
        return false;
    }
    return true;
}

// Downloads the chosen lessons; each starts the moment its address is known.
int downloadLessons(const std::shared_ptr<CourseSession>& session, EventInbox& inbox,
                    const CliOptions& options, const std::string& address, CliOutput& output) {
    // The controller, and with it the engine, comes first: the folder is checked by it
    // before anything is asked of the course service.
    GlobalState state;
    // An address the server refuses (it expired) is asked for anew from the service.
    auto controller = std::make_unique<DownloadController>(
        session, state, std::make_shared<ServiceAddressSource>(session));
    if (options.limitRate > 0 && !controller->setSpeedLimit(options.limitRate)) {
        output.note(_("--limit-rate: this download engine cannot limit its speed; run "
                      "without --limit-rate, or with the engine that came with the program"));
        return exitUnusable;
    }
    const auto folder = saveFolderFor(options, *controller, output);
    if (!folder)
        return exitUnusable;
    // The course's title comes first: it names the course's folder, and tells where its
    // files are when an earlier run put them into one, before the first file.
    const ParseRunId parse = startParse(session, options.serviceHost, address, true);
    controller->setJobs(options.jobs);
    DownloadRun run(session, *controller, inbox, output, *folder, options);
    if (const std::optional<int> status = run.run(parse))
        return *status;
    controller.reset();
    return run.end();
}

// --list and --urls: the chosen lessons once the whole course is parsed.
int printLessons(const std::shared_ptr<CourseSession>& session, EventInbox& inbox,
                 const CliOptions& options, const std::string& address, CliOutput& output) {
    const ParseOutcome parsed = parseCourseAddress(session, inbox, options, address, output);
    if (parsed.stopped) {
        output.note(_("stopped while parsing the course"));
        return exitStopped;
    }
    if (!parsed.ok) {
        output.note(parseFailureText(parsed.message));
        return exitUnusable;
    }
    const std::vector<LessonRow> all = session->lessons();
    if (const auto problem = options.lessons.problemWith(static_cast<int>(all.size()))) {
        output.note("--lessons: " + *problem);
        return exitUnusable;
    }
    int withoutVideo = 0;
    for (const LessonRow& lesson : all) {
        if (!options.lessons.contains(lesson.number))
            continue;
        const LessonView view = viewOf(lesson);
        if (options.urls && !view.hasVideo) {
            ++withoutVideo;
            output.note(filled(lesson.addressProblem == AddressProblem::timedOut
                                   ? _("lesson {1} has no video address (the service did "
                                       "not answer in time): {2}")
                                   : _("lesson {1} has no video address: {2}"),
                               {std::to_string(view.number), view.title}));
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

} // namespace

int runCli(const CliOptions& options) {
    const OutputForm form = options.json              ? OutputForm::json
                            : ::isatty(STDOUT_FILENO) ? OutputForm::terminal
                                                      : OutputForm::plain;
    CliOutput output(form, stdout, stderr);
    const std::string address = utf8ToCp936(options.address);
    if (!namesUsableCourse(options, address, output))
        return exitUnusable;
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
    const bool downloading = !options.list && !options.urls;
    return downloading ? downloadLessons(session, *inbox, options, address, output)
                       : printLessons(session, *inbox, options, address, output);
}
