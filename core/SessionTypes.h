#pragma once
// The values the course session holds: the rows of the two lists, the download
// status, and the events that tell observers what changed. Texts are code page 936.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A row's identity: unique in the process, never reused, so a row that was deleted
// can never be mistaken for the row that took its place.
using RowId = std::uint64_t;
// One press of "解析"; a later press supersedes every earlier run.
using ParseRunId = std::uint64_t;

// Why a lesson has no video address.
enum class AddressProblem {
    none,        // it has one, or it has not been asked for yet
    noVideo,     // the service answered without an address of the chosen quality
    timedOut,    // the service did not answer in time, also when asked again
    unreachable, // the call failed on the way (no connection, a reply cut short, ...)
};

// The course a row comes from.
struct CourseOfRow {
    std::string id;    // the course id of its parse
    std::string title; // the course's title on its introduction page; empty when unknown
    int lessons = 0;   // the course's last lesson number
};

// A row of the results list.
struct LessonRow {
    RowId id = 0;
    // Raised by every change of the row, so an observer can skip unchanged rows.
    std::uint64_t version = 0;
    int number = 0;    // column 0, from 1
    std::string title; // column 1
    // 2 and up for the second, third, ... lesson of the course with this very title: its
    // file gets " (2)", " (3)", ..., whichever lessons are downloaded together.
    int titleCopy = 1;
    std::string lessonId;  // column 2
    std::string address;   // column 3: scrambled address, "解析失败", or empty until resolved
    std::string extension; // ".flv" or ".mp4" of the resolved address's quality
    CourseOfRow course;
    AddressProblem addressProblem = AddressProblem::none; // with "解析失败"
    // The quality (1-6) its address was asked for with; 0 until it was asked for.
    int quality = 0;
    // The course service ("host" or "host:port") its parse asked; empty when unknown.
    std::string service;
};

enum class DownloadOutcome {
    none,     // not handled yet
    running,  // its task is the one being watched
    finished, // downloaded: "下载完毕"
    existing, // the complete file was already in the folder: "已存在"
    failed,   // "下载失败：" and the reason its problem gives
};

// Why a download row failed.
enum class DownloadProblem {
    none,
    noAddress,       // the row stands for no video address
    addressTimedOut, // its lesson's video information call got no answer in time
    addressTooLong,  // longer than the engine's record holds: it would fetch another file
    taskNotPrepared, // the engine's records could not be laid out, or it made no task
    engine,          // the engine failed the task: its failure code says how
    // The server refused the row's address and the course service, asked for a fresh
    // one, could not be reached (the row's service names it).
    serviceUnreachable,
    // Not a failure: the row was running beside one that filled the disk and was
    // stopped with it ("已停止：磁盘空间不足"); its outcome is none again, and its file so
    // far is continued by the next pass.
    stoppedByFullDisk,
};

// A row of the download list.
struct DownloadRow {
    RowId id = 0;
    std::uint64_t version = 0;
    int number = 0;        // column 0
    std::string title;     // column 1
    int titleCopy = 1;     // of its lesson
    int lessonNumber = 0;  // its lesson's number in the course (column 0 of the results)
    CourseOfRow course;    // of its lesson
    std::string address;   // column 3, copied from the results list as it stood
    std::string extension; // from the results row; empty when it had no address yet
    AddressProblem addressProblem = AddressProblem::none; // from the results row
    // Of its lesson, so that an address that is no longer good can be asked for again.
    std::string lessonId;
    int quality = 0;
    std::string service;
    // Column 2 shows the size once the engine has reported one for this row.
    std::optional<std::int64_t> totalBytes;
    std::int64_t completedBytes = 0;
    DownloadOutcome outcome = DownloadOutcome::none;
    DownloadProblem problem = DownloadProblem::none;
    int failureCode = 0; // the engine's code with DownloadProblem::engine, else 0
    // Running, and waiting for a fresh address: the server refused the one it had
    // ("正在获取新地址").
    bool fetchingAddress = false;
    std::string fileName;   // the name the file got in the folder, once started
    std::string fileFolder; // the folder it went into: the save folder or a course's
};

// What the download page's state label ("透明标签1") shows.
enum class DownloadState {
    none,
    cancelled,     // "已取消"
    paused,        // "已暂停": by the user, or by the engine itself
    downloading,   // "下载中"
    requesting,    // "发送请求"
    stopping,      // "结束请求"
    passEnded,     // "下载结束"
    folderTooLong, // "保存路径过长": the engine's record cannot hold the folder
};

// The running tasks' figures on the speed line, summed over every running row.
struct SpeedFigures {
    std::int32_t bytesPerSecond = 0;
    std::int32_t availableSources = 0;
    std::int32_t totalSources = 0;

    bool operator==(const SpeedFigures&) const = default;
};

// Which row of how many is running: "第 3/60 个"; with several running, the first and
// the last of them: "第 3–5/60 个".
struct QueuePosition {
    int row = 0; // from 1
    int rows = 0;
    int lastRow = 0; // above `row` when several run

    bool operator==(const QueuePosition&) const = default;
};

struct DownloadCounts {
    int finished = 0;
    int existing = 0;
    int failed = 0;

    bool operator==(const DownloadCounts&) const = default;
};

// How a pass over the download list ended.
enum class PassEnd {
    listDone, // every row was handled
    diskFull, // the disk is full: the rows after the failed one were not started
    // The proxy cannot be reached, or it refused the user and password: every later file
    // would meet it too, so the rows after the failed one were not started.
    proxyUnreachable,
    proxyRefused,
};

struct PassSummary {
    DownloadCounts counts;
    PassEnd end = PassEnd::listDone;
    std::string proxy{}; // "host:port" of the proxy that ended the pass; never its user

    bool operator==(const PassSummary&) const = default;
};

// The labels and controls of the download page that the controller drives.
struct DownloadStatus {
    DownloadState state = DownloadState::none;
    // The speed line: the figures while a task runs (none while paused), the row's
    // position, or the summary once a pass has ended.
    std::optional<SpeedFigures> speed;
    std::optional<QueuePosition> position;
    std::optional<PassSummary> summary;
    bool paused = false;   // the pause button reads "继续"
    bool watching = false; // a task is watched: the figures change once a second

    bool operator==(const DownloadStatus&) const = default;
};

// Why "下载" started nothing.
enum class DownloadRefusal {
    emptyList,          // "无下载任务"
    noFolder,           // the save folder is empty
    relativeFolder,     // not a full path
    folderCannotBeMade, // it, or a folder on its way, cannot be made
    folderNotWritable,
    folderTooLong, // longer than the engine's record holds
};

// The buttons of the results page whose state the parse and the list commands change.
struct ResultButtons {
    bool addAll = false;       // "一键加入下载列表"
    bool deleteFailed = false; // "删除失败"
    bool clearResults = true;  // "清空列表", usable once per run of the program

    bool operator==(const ResultButtons&) const = default;
};

// How downloaded files are named and where in the save folder they go. Both off: the
// lesson title plus the extension, straight in the save folder.
struct FileNaming {
    bool numbered = false;     // the lesson's number first: "01 课程介绍.mp4"
    bool courseFolder = false; // in a folder of the course's own inside the save folder

    bool operator==(const FileNaming&) const = default;
};

namespace sessionEvent {

struct StatusChanged {
    std::string text;
};
struct CourseIdChanged {
    std::string courseId;
};
struct QualityChanged {
    int quality;
};
struct ChosenExtensionChanged {
    std::string extension;
};
struct CourseTitleChanged {
    std::string title;
};
struct ResultsCleared {};
struct LessonListed {
    std::size_t index;
    LessonRow row;
};
struct AddressResolved {
    std::size_t index;
    LessonRow row;
};
struct ResultRowsDeleted {};
struct ResultButtonsChanged {
    ResultButtons buttons;
};
// The parse of `run` has ended: every lesson has its address or its failure marker
// (`ok`), or it failed as a whole with `message` in the status line.
struct ParseEnded {
    ParseRunId run;
    bool ok;
    int lessons;
    std::string message;
};

struct DownloadRowsReplaced {};
struct DownloadRowAppended {
    std::size_t index;
    DownloadRow row;
};
// Rows were taken out of the download list; the rows after them moved up and were
// numbered again.
struct DownloadRowsRemoved {
    std::vector<RowId> rows;
};
struct DownloadRowChanged {
    std::size_t index;
    DownloadRow row;
    // The engine's speed at the moment, with `row` in the running state.
    std::int32_t bytesPerSecond = 0;
    // The once-a-second figures of the running row.
    bool figuresTick = false;
};
struct CurrentRowChanged {
    int row;
};
struct DownloadStatusChanged {
    DownloadStatus status;
};
// The controller went through the list once and has nothing left to start.
struct DownloadPassEnded {
    DownloadCounts counts;
    PassEnd end = PassEnd::listDone;
    std::string proxy{}; // as PassSummary::proxy
};
// "下载" started nothing.
struct DownloadRefused {
    DownloadRefusal reason;
    std::string folder; // the save folder it was about
};
struct SaveFolderChanged {
    std::string folder;
};
struct FileNamingChanged {
    FileNaming naming;
};
struct CompletionSoundRequested {};

} // namespace sessionEvent

using SessionEvent = std::variant<
    sessionEvent::StatusChanged, sessionEvent::CourseIdChanged, sessionEvent::QualityChanged,
    sessionEvent::ChosenExtensionChanged, sessionEvent::CourseTitleChanged,
    sessionEvent::ResultsCleared, sessionEvent::LessonListed, sessionEvent::AddressResolved,
    sessionEvent::ResultRowsDeleted, sessionEvent::ResultButtonsChanged, sessionEvent::ParseEnded,
    sessionEvent::DownloadRowsReplaced, sessionEvent::DownloadRowAppended,
    sessionEvent::DownloadRowsRemoved, sessionEvent::DownloadRowChanged,
    sessionEvent::CurrentRowChanged, sessionEvent::DownloadStatusChanged,
    sessionEvent::DownloadPassEnded, sessionEvent::DownloadRefused, sessionEvent::SaveFolderChanged,
    sessionEvent::FileNamingChanged, sessionEvent::CompletionSoundRequested>;

// Told of every change of the session, in the order the changes were made, on the core's
// event thread (EventLoop). An observer must return quickly (it holds up every other
// event of the core); it may call any operation of the session and of the download
// controller.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    virtual void sessionChanged(const SessionEvent& event) = 0;
    // The events of one delivery, in order. An observer that hands them to another
    // thread takes them in one step: one lock and one wake-up for the lot, where one a
    // piece made that thread and the event thread take turns at the lock.
    virtual void sessionChangedAll(const std::deque<SessionEvent>& events) {
        for (const SessionEvent& event : events)
            sessionChanged(event);
    }
};
