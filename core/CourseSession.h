#pragma once
// The course session: everything the user sees of a course and its downloads, owned by
// the core and shown by the front ends (the window, the command line). The parsing
// workers, the download controller and the front ends change it; every observer is told
// of every change through SessionObserver, in the order the changes were made. No call
// waits for a front end.
//
// Every method may be called from any thread: each makes its whole change under the
// session's lock and returns. The events are told afterwards on the core's event thread
// (the session's EventLoop), with no lock held, so an observer may call any core
// operation.

#include "core/EventLoop.h"
#include "core/ProxyRule.h"
#include "core/SessionTypes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Everything at one moment, for a front end that shows it whole.
struct SessionSnapshot {
    std::uint64_t changeCount = 0;
    std::string status;
    std::string courseId;
    int quality = 4;
    std::string chosenExtension;
    ResultButtons resultButtons;
    std::vector<LessonRow> lessons;
    std::vector<DownloadRow> downloads;
    int currentRow = 0;
    std::string saveFolder;
    FileNaming fileNaming;
    DownloadStatus downloadStatus;
};

// The download list's shape: its rows, and how many times rows were taken out of it or
// it was replaced. Appending rows raises only `rows`, so under equal `reshapes` the list
// is the one of the earlier shape with, perhaps, rows after it.
struct DownloadListShape {
    std::uint64_t reshapes = 0;
    std::size_t rows = 0;

    bool operator==(const DownloadListShape&) const = default;
};

// Download rows from one place of the list to its end, and the shape of the list they
// were taken from.
struct DownloadListTail {
    std::vector<DownloadRow> rows;
    DownloadListShape shape;
};

class CourseSession final {
public:
    CourseSession();
    CourseSession(const CourseSession&) = delete;
    CourseSession& operator=(const CourseSession&) = delete;

    // An observer is held weakly: once its owner lets it go it is no longer told.
    void addObserver(std::weak_ptr<SessionObserver> observer);
    // The core's event thread, on which observers are told; the download controller runs
    // there too.
    EventLoop& loop() { return loop_; }
    // Returns once every change made before the call has been told to the observers.
    void settle() { loop_.drain(); }

    SessionSnapshot snapshot() const;
    // Raised by every change; equal counts mean nothing changed in between.
    std::uint64_t changeCount() const;

    // ---- The results page -------------------------------------------------------
    std::string status() const;
    // The status line, written by the list commands ("成功加入下载列表").
    void setStatus(std::string text);
    std::string courseId() const;
    // 1-6, as the radio buttons "1".."6"; anything else counts as 6.
    int quality() const;
    void setQuality(int quality);
    // ".flv" or ".mp4" of the last address resolution; empty before the first.
    std::string chosenExtension() const;
    ResultButtons resultButtons() const;
    std::vector<LessonRow> lessons() const;

    // ---- Parse runs --------------------------------------------------------------
    // A parse run changes the session only while it is the newest run: every call
    // below with a superseded run changes nothing and returns false.
    // `service`: the course service the run asks, which its lessons keep.
    ParseRunId beginParse(std::string service = {});
    bool isCurrentParse(ParseRunId run) const;
    bool setParseStatus(ParseRunId run, std::string text);
    bool setCourseId(ParseRunId run, std::string courseId);
    bool clearLessons(ParseRunId run);
    struct ListedLesson {
        std::string title;
        std::string lessonId;
    };
    // Appends the lessons numbered from 1 up (the list is empty by then), of the course
    // of the run's course id; their ids, or nothing for a superseded run.
    std::optional<std::vector<RowId>> listLessons(ParseRunId run,
                                                  const std::vector<ListedLesson>& lessons);
    // The course's title (from its introduction page), given to the run's lessons and to
    // the download rows already made of them.
    bool setCourseTitle(ParseRunId run, std::string title);
    // `quality`: the quality (1-6) the run asks the addresses for, which its lessons keep;
    // none: the session's quality at this moment.
    bool setChosenExtension(ParseRunId run, std::string extension,
                            std::optional<int> quality = std::nullopt);
    // Column 3 of the lesson's row, and why it has no address when the cell is the
    // failure marker. False (nothing written) when the run is superseded or the row is
    // no longer in the list.
    bool resolveAddress(ParseRunId run, RowId lesson, std::string cell, std::string extension,
                        AddressProblem problem = AddressProblem::none);
    // The end of a run: on success the summary of the rows in the list and, with rows,
    // "一键加入下载列表" and "删除失败" enabled; on failure `failureText` in the status line.
    bool endParse(ParseRunId run, bool ok, std::string failureText = {});

    // ---- List commands -----------------------------------------------------------
    // Double-click: appends the lesson (an empty row when it is none or gone), unless it
    // is in the download list already; the status line says which. False when it was.
    bool addLessonToDownloads(std::optional<RowId> lesson);
    // The menu's "加入下载列表": appends the lessons, in this order, that are not in the
    // download list yet; the status line adds how many were. The number appended.
    int addLessonsToDownloads(const std::vector<RowId>& lessons);
    // "一键加入下载列表": the download list becomes all lessons; the button disables itself.
    void addAllLessonsToDownloads();
    // "清空列表": empties the results; the button disables itself for good.
    void clearLessonsByUser();
    // "删除失败": deletes the lessons whose column 3 is exactly "解析失败".
    void deleteFailedLessons();
    // "清空": empties the download list; the current row and a running download stay.
    void clearDownloads();
    // Takes the given rows out of the download list, except the one being downloaded;
    // the rest are numbered again from 1 and the current row stays on its row. The
    // number of rows taken out.
    int removeDownloads(const std::vector<RowId>& rows);
    // Sets the given rows that failed back to not handled, so that the next pass takes
    // them again. When no row is being downloaded, the current row becomes the first of
    // them: "下载" starts there. The number of rows set back.
    int retryFailedDownloads(const std::vector<RowId>& rows);

    // The download list kept from an earlier run: replaces the list, numbered from 1; a
    // row that was running or waiting comes back as not handled. Nothing starts.
    void restoreDownloads(std::vector<DownloadRow> rows);

    std::string saveFolder() const;
    void setSaveFolder(std::string folder);
    // How the download controller names the files of the rows it starts from now on.
    FileNaming fileNaming() const;
    void setFileNaming(FileNaming naming);
    // The one proxy rule every request of the session follows, the course service calls
    // and the downloads alike (direct until set), and its outcome for one address: the
    // proxy's address as the requests and the engine take it, "" for direct.
    void setProxyRule(ProxyRule rule);
    std::string proxyUrlFor(std::string_view url) const;

    // ---- The download list and its controller ------------------------------------
    std::vector<DownloadRow> downloads() const;
    // The download rows' ids in list order; one row by id, and its place in the list
    // (from 0), without copying the whole list: what the controller looks at between two
    // files. Nothing when the row is not in the list.
    std::vector<RowId> downloadIds() const;
    std::optional<DownloadRow> download(RowId row) const;
    std::optional<std::size_t> downloadPlace(RowId row) const;
    // The row appended last; nothing when the list is empty.
    std::optional<RowId> lastDownloadId() const;
    DownloadListShape downloadListShape() const;
    // The rows from `place` on (none when the list is shorter), with the list's shape.
    DownloadListTail downloadsFrom(std::size_t place) const;
    // The download row "下载" starts from; adding rows sets it to 0.
    int currentRow() const;
    void setCurrentRow(int row);
    // Changes one row; false when it is no longer in the list. `figuresTick`: the change
    // is the running row's once-a-second figures, with the engine's speed. `change` runs
    // under the session's lock: it must not call the session.
    bool updateDownload(RowId row, const std::function<void(DownloadRow&)>& change,
                        std::int32_t bytesPerSecond = 0, bool figuresTick = false);
    DownloadStatus downloadStatus() const;
    void setDownloadStatus(const DownloadStatus& status);
    void endDownloadPass(PassSummary summary);
    void refuseDownload(DownloadRefusal reason, std::string folder);
    void requestCompletionSound();

private:
    using Lock = std::unique_lock<std::mutex>;
    class Change;

    // Every public method makes its whole change under the lock and records its events;
    // once the change is complete they are told on the event thread.
    void record(SessionEvent event);
    bool takeDeliveryDue();
    void postDelivery();
    void deliverPending();
    void setStatusLocked(std::string text);
    void setButtonsLocked(ResultButtons buttons);
    void setCurrentRowLocked(int row);
    std::vector<LessonRow>::iterator findLesson(RowId id);
    std::vector<DownloadRow>::iterator findDownload(RowId id);
    std::vector<DownloadRow>::const_iterator findDownload(RowId id) const;
    void downloadsReshapedLocked();
    void appendDownloadLocked(const LessonRow* lesson);
    void pushDownloadLocked(DownloadRow row);
    void indexDownloadLocked(const DownloadRow& row);
    bool inDownloadsLocked(const LessonRow& lesson) const;
    void setAddedStatusLocked(int alreadyListed);
    RowId nextRowId();

    mutable std::mutex mutex_;
    RowId lastRowId_ = 0;
    ParseRunId currentParse_ = 0;
    std::string parseService_; // of the current run
    int parseQuality_ = 0;     // of the current run, once it asks for addresses
    SessionSnapshot state_;    // everything a front end shows
    std::uint64_t downloadReshapes_ = 0;
    // The download rows of each lesson (by course and lesson id), so that adding a lesson
    // does not look through the whole list: the command line adds lessons one by one.
    std::unordered_map<std::string, std::vector<RowId>> downloadsOfLesson_;
    ProxyRule proxyRule_;

    std::vector<std::weak_ptr<SessionObserver>> observers_;
    std::deque<SessionEvent> pending_;
    bool deliveryPosted_ = false;
    // Last, so that it is destroyed first: no delivery runs once the rest is going.
    EventLoop loop_;
};

// The status texts of the parse and the list commands (code page 936).
std::string parseSummaryText(int rows);
// "成功加入下载列表", followed by "（N 个已在列表中）" when N lessons were in the list already.
std::string addedToDownloadsText(int alreadyListed);
