#pragma once
// The values the course session holds: the rows of the two lists, the download
// status, and the events that tell observers what changed. Texts are code page 936.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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
    AddressProblem addressProblem = AddressProblem::none; // with "解析失败"
};

enum class DownloadOutcome {
    none,     // not handled yet
    running,  // its task is the one being watched
    finished, // downloaded: "下载完毕"
    existing, // the complete file was already in the folder: "已存在"
    failed,   // "下载失败：" and a reason
};

// A row of the download list.
struct DownloadRow {
    RowId id = 0;
    std::uint64_t version = 0;
    int number = 0;        // column 0
    std::string title;     // column 1
    int titleCopy = 1;     // of its lesson
    std::string address;   // column 3, copied from the results list as it stood
    std::string extension; // from the results row; empty when it had no address yet
    AddressProblem addressProblem = AddressProblem::none; // from the results row
    // Column 2 shows the size once the engine has reported one for this row.
    std::optional<std::int64_t> totalBytes;
    std::int64_t completedBytes = 0;
    DownloadOutcome outcome = DownloadOutcome::none;
    int failureCode = 0;       // the engine's code, 0 when the row failed before a task
    std::string failureReason; // short, for column 4
    std::string fileName;      // the name the file got in the folder, once started
};

// The labels and controls of the download page that the controller drives.
struct DownloadStatus {
    std::string stateText; // "下载中", "已暂停", ...
    std::string speedLine; // "当前速度：256KB    可用资源数：3/5", the pass summary
    bool paused = false;   // the pause button reads "继续"
    bool watching = false; // a task is watched: the figures change once a second

    bool operator==(const DownloadStatus&) const = default;
};

// The buttons of the results page whose state the parse and the list commands change.
struct ResultButtons {
    bool addAll = false;       // "一键加入下载列表"
    bool deleteFailed = false; // "删除失败"
    bool clearResults = true;  // "清空列表", usable once per run of the program

    bool operator==(const ResultButtons&) const = default;
};

struct DownloadCounts {
    int finished = 0;
    int existing = 0;
    int failed = 0;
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
struct DownloadRowChanged {
    std::size_t index;
    DownloadRow row;
    // The engine's speed at the moment, with `row` in the running state.
    std::int32_t bytesPerSecond = 0;
};
struct DownloadStatusChanged {
    DownloadStatus status;
};
// The controller went through the list once and has nothing left to start.
struct DownloadPassEnded {
    DownloadCounts counts;
};
struct SaveFolderChanged {
    std::string folder;
};
// A message box with an OK button (the window shows it; other front ends print it).
struct MessageRequested {
    std::string text;
    std::string caption;
};
struct CompletionSoundRequested {};

} // namespace sessionEvent

using SessionEvent = std::variant<
    sessionEvent::StatusChanged, sessionEvent::CourseIdChanged, sessionEvent::QualityChanged,
    sessionEvent::ResultsCleared, sessionEvent::LessonListed, sessionEvent::AddressResolved,
    sessionEvent::ResultRowsDeleted, sessionEvent::ResultButtonsChanged, sessionEvent::ParseEnded,
    sessionEvent::DownloadRowsReplaced, sessionEvent::DownloadRowAppended,
    sessionEvent::DownloadRowChanged, sessionEvent::DownloadStatusChanged,
    sessionEvent::DownloadPassEnded, sessionEvent::SaveFolderChanged,
    sessionEvent::MessageRequested, sessionEvent::CompletionSoundRequested>;

// Told of every change of the session, in the order the changes were made, on the
// thread that happens to deliver them (a worker, the controller's watcher, the UI
// thread). An observer must return quickly and must not call into the download
// controller; it may read the session.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    virtual void sessionChanged(const SessionEvent& event) = 0;
};
