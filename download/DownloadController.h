#pragma once
// Downloads the rows of the session's download list one after the other through the
// download engine, and owns the engine's life: it starts the engine when it is made and
// stops it when it goes. "下载" starts a pass from the current row over the rows not yet
// done; a file that finishes, is found already complete in the folder, or fails is
// marked in its row and the next row starts at once; when no row is left the pass ends
// with a summary. Rows without an address are marked failed and skipped; a full disk
// ends the pass at the row it cut, since every later file would meet it too.
//
// Everything runs on the session's event thread. While a file downloads, the row after
// it has its task made, and the engine starts that task itself the moment the running one
// ends (the row's file, name and folder are checked again when the controller hears of
// the end; a row taken out of the list meanwhile is withdrawn at once). The engine's word
// that a task changed tells the controller of the end (an engine without that word is
// asked again and again instead, more often early in a task); the figures a user reads
// (size, percentage, speed, sources) are taken by the controller's own clock, once a
// second while a task is watched. What happens is told through the session, in typed
// values: row outcomes and problems, the download status, the pass's end, a refusal.
//
// The commands may be called from any thread, also from a session observer; each
// returns once it has been carried out and its events told.

#include "core/CourseSession.h"
#include "core/DownloadEngine.h"
#include "download/GlobalState.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class DownloadController final {
public:
    // Over the engine library, with the records and handle of `state`.
    DownloadController(std::shared_ptr<CourseSession> session, GlobalState& state);
    DownloadController(std::shared_ptr<CourseSession> session,
                       std::unique_ptr<DownloadEngine> engine);
    // Stops the engine, which keeps what an unfinished file needs to be continued.
    ~DownloadController();
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;

    // "下载": refused (DownloadRefused) when the list is empty or the save folder cannot
    // take the files; otherwise a pass from the current row (from the first row once a
    // pass has ended). A task still running is stopped first and its row started again.
    void startDownload();
    // "暂停" / "继续".
    void pauseClicked();
    // Stops the running task so that a later run continues its file, and watches no
    // more. The row is left as it is.
    void stopRunningTask();

    // What keeps `folder` from taking the downloads ("下载" refuses with it), or nothing.
    // Makes nothing; "下载" makes a missing folder.
    std::optional<DownloadRefusal> folderProblem(const std::string& folder) const;

private:
    using Clock = std::chrono::steady_clock;

    // Where a row's file goes: a folder below the save folder (empty: the save folder
    // itself) and a name.
    struct RowFile {
        std::string folder;
        std::string name;

        bool operator==(const RowFile&) const = default;
    };

    // The next row handed to the engine, and the rows passed over on the way to it.
    struct Launch {
        std::vector<std::pair<RowId, DownloadProblem>> passedOver;
        std::optional<RowId> started;
        std::size_t index = 0; // of `started` in the list
        std::size_t rows = 0;  // in the list
        RowFile file;          // of `started`
        TaskHandle task = 0;
        // The task is for the row's complete file under another naming: its own file, in
        // case that one turns out to be another video.
        std::optional<RowFile> ownFileInstead;
    };

    // The row after the running one, its task created but not started, for the engine
    // to start the moment the running task ends; with what it was worked out from.
    struct Prepared {
        Launch launch;
        std::vector<RowId> rowsUpTo; // the list's rows up to and with it
        FileNaming naming;
        std::string saveFolder;
    };

    // What a folder holds, as the pass found it.
    struct FolderListing {
        std::unordered_set<std::string> names;   // code page 936
        std::unordered_set<std::string> regular; // the names of regular files
    };

    // All on the event thread.
    void open();
    void close();
    void start();
    void pause();
    void stopTask();
    void startFrom(std::size_t index);
    Launch launchFrom(std::size_t index, bool start);
    std::optional<TaskHandle> launchTask(const std::string& address, const RowFile& file,
                                         DownloadProblem& problem, bool start);
    void prepareNext();
    Launch nextLaunch(RowId ended);
    bool stillFits(const Prepared& prepared) const;
    void withdrawPrepared();
    void listChanged();
    std::optional<RowFile> completeUnderAnotherNaming(std::size_t index);
    const FolderListing& listing(const std::string& folder);
    std::string folderOf(const RowFile& file) const;
    bool launchOwnFileInstead(RowId row);
    void showLaunch(const Launch& launch);
    void endPass(PassEnd end, std::string proxy = {});
    // The end of the pass a failure of the engine brings, if any.
    static std::optional<PassEnd> passEndOf(std::int32_t failureCode);
    void lookAt(TaskHandle task);
    void handleState(const TaskFigures& figures, bool showState);
    void finishRow(const TaskFigures& figures);
    void failRow(const TaskFigures& figures);
    void tick();
    void showFigures(const TaskFigures& figures);
    void watch(bool on);
    void lookSoon();
    std::size_t indexAfter(RowId row) const;
    void nameRows();
    std::vector<RowFile> filesUnder(const std::vector<DownloadRow>& rows, FileNaming naming);
    std::string usableAddress(const DownloadRow& row);
    void publishStatus();
    // Runs `task` on the event thread later, unless the controller is gone by then.
    template <typename Task>
    void later(std::chrono::microseconds delay, Task task, EventLoop::TimerId* timer = nullptr);

    const std::shared_ptr<CourseSession> session_;
    EventLoop& loop_;
    const std::unique_ptr<DownloadEngine> engine_;
    // Held by the controller only; what was posted for it does nothing once it is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool engineTells_ = false;

    std::optional<RowId> runningRow_;
    TaskHandle task_ = 0;
    Clock::time_point taskStarted_{};
    DownloadStatus status_;
    EventLoop::TimerId clock_ = 0; // 时钟1: the figures, once a second while watching
    EventLoop::TimerId poll_ = 0;  // asking an engine that does not tell its changes
    // Unscrambled addresses and files, worked out once per row, list and naming; the
    // files belong to the rows of `namedRows_`, in that order: each row's own, and where
    // it would be under the other namings.
    std::unordered_map<RowId, std::string> addresses_;
    std::vector<RowId> namedRows_;
    FileNaming naming_;
    std::vector<RowFile> files_;
    std::vector<std::vector<RowFile>> otherNamings_;
    // The running row's task is for its complete file under another naming; should that
    // file turn out to be another video, the row's own file is fetched after all.
    std::optional<RowFile> ownFileInstead_;
    std::map<std::string, FolderListing> listings_; // by folder, for one pass
    std::optional<Prepared> prepared_;
    // Told of the session's changes (on the event thread), so that a prepared row the
    // user took out of the list is withdrawn before the engine could start it.
    class ListWatch;
    std::shared_ptr<ListWatch> listWatch_;
};

// How long the controller waits before it asks an engine that does not tell its changes
// again: 0 for the first half millisecond of a task (as soon as the other tasks of the
// event thread have run), then every 50 us up to 20 ms and every millisecond up to 50 ms
// (a short file is done by then); later a quarter of the time the rest of the file should
// take at the current speed (at least 0.1 ms), or, while size or speed are not known, a
// tenth of the time the task has run; never more than 100 ms.
std::chrono::microseconds pollDelay(std::int64_t totalBytes, std::int64_t completedBytes,
                                    std::int32_t bytesPerSecond,
                                    std::chrono::microseconds sinceStart);
