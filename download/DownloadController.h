#pragma once
// Downloads the rows of the session's download list one after the other through the
// download engine. "下载" starts a pass from the current row over the rows not yet
// done; a file that finishes, is found already complete in the folder, or fails is
// marked in its row and the next row starts at once; when no row is left the pass ends
// with a summary. Rows without an address are marked failed and skipped.
//
// A watcher thread looks at the engine often enough to start the next file within a
// few milliseconds of the last one's end; the figures a user reads (size, percentage,
// speed, sources) are taken once a second by refreshFigures(), which the front end's
// clock calls while the session's download status says `watching`.
//
// Every method may be called from any thread.

#include "core/CourseSession.h"
#include "download/GlobalState.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class DownloadController final {
public:
    DownloadController(std::shared_ptr<CourseSession> session, GlobalState& state);
    ~DownloadController();
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;

    // "下载": a message when the list is empty or the save folder unusable; otherwise a
    // pass from the current row (from the first row once a pass has ended). A task
    // still running is stopped first and its row started again.
    void startDownload();
    // "暂停" / "继续".
    void pauseClicked();
    // Once a second while watching: the task's state text, its row's size and
    // percentage, and the speed line.
    void refreshFigures();
    // Stops the running task so that a later run continues its file, and watches no
    // more. The row is left as it is.
    void stopRunningTask();

private:
    // The next row handed to the engine, and the rows passed over on the way to it.
    struct Launch {
        std::vector<std::pair<RowId, std::string>> passedOver; // with the reason
        std::optional<RowId> started;
        std::size_t index = 0; // of `started` in the list
        std::size_t rows = 0;  // in the list
    };

    void startFrom(std::size_t index);
    Launch launchFrom(std::size_t index);
    bool launchTask(const std::string& address, const std::string& fileName);
    void showLaunch(const Launch& launch);
    void endPass();
    bool queryTask();
    void handleState(std::int32_t state, bool showStateText);
    void finishRow();
    void failRow();
    std::size_t indexAfter(RowId row) const;
    void nameRows();
    std::string usableAddress(const DownloadRow& row);
    void publishStatus();
    void watch();

    const std::shared_ptr<CourseSession> session_;
    GlobalState& state_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool shutdown_ = false;
    std::optional<RowId> runningRow_;
    std::string position_; // "第 3/60 个" of the running row
    DownloadStatus status_;
    std::chrono::microseconds nextPoll_{100};
    std::chrono::steady_clock::time_point taskStarted_{};
    // Unscrambled addresses and file names, worked out once per row and list; the
    // names belong to the rows of `namedRows_`, in that order.
    std::unordered_map<RowId, std::string> addresses_;
    std::vector<RowId> namedRows_;
    std::vector<std::string> fileNames_;
    std::thread watcher_;
};

// How long the watcher waits before it looks at the engine again: 0 for the first half
// millisecond of a task (it looks again as soon as other threads have had the
// processor), then every 50 us up to 20 ms and every millisecond up to 50 ms (a short
// file is done by then); later a quarter of the time the rest of the file should take
// at the current speed (at least 0.1 ms), or, while size or speed are not known, a tenth
// of the time the task has run; never more than 100 ms.
std::chrono::microseconds pollDelay(std::int64_t totalBytes, std::int64_t completedBytes,
                                    std::int32_t bytesPerSecond,
                                    std::chrono::microseconds sinceStart);
