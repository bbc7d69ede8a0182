#pragma once
// The download list kept from one run of the window to the next: a JSON file in the
// user's state folder ($XDG_STATE_HOME/coursedl/, by default ~/.local/state/coursedl/)
// with every row's lesson, course, quality, extension, service, scrambled address, the
// folder its file goes to and its state, and the save folder of the list.
//
// One window keeps the list at a time: the keeper holds a lock on a file beside it
// (flock, which the system lets go of however the process ends). The file is written
// whole beside the old one, flushed to the disk and renamed over it, so a crash leaves
// the old list or the new one, never a mix; it is written on a thread of its own, at most
// once a second while the list changes (never for the figures of the running row alone),
// and once more when the window closes.

#include "core/CourseSession.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What the file holds (texts in code page 936, as in the session).
struct KeptDownloads {
    std::string saveFolder;
    std::vector<DownloadRow> rows;
};

// The file's text for `kept`, and the list a text stands for; none when the text is no
// such list (cut off, not JSON, a field of the wrong kind).
std::string keptDownloadsText(const KeptDownloads& kept);
std::optional<KeptDownloads> parseKeptDownloads(std::string_view text);

// $XDG_STATE_HOME/coursedl, or $HOME/.local/state/coursedl when the variable is not set
// or not a full path; null arguments count as not set.
std::filesystem::path keptListFolder(const char* xdgStateHome, const char* home);

class DownloadListKeeper final {
public:
    // The list's file in `folder` is "downloads.json", its lock "downloads.lock". Takes
    // the lock, making the folder when it is not there.
    explicit DownloadListKeeper(std::filesystem::path folder);
    // Stops following the session without writing: call close() first to keep the list.
    ~DownloadListKeeper();
    DownloadListKeeper(const DownloadListKeeper&) = delete;
    DownloadListKeeper& operator=(const DownloadListKeeper&) = delete;

    // False when another window holds the list (or the lock cannot be had): then nothing
    // is read or written.
    bool keeping() const { return lockFd_ >= 0; }
    const std::filesystem::path& file() const { return file_; }
    // The file a damaged list was moved to ("downloads.json.damaged").
    std::filesystem::path damagedFile() const;

    struct Read {
        KeptDownloads kept; // empty when there was none, or it was damaged
        bool damaged = false;
    };
    // The kept list. A damaged one is moved aside (damagedFile()) and says so on
    // standard error; the next write starts a new one.
    Read read();

    // From now on the session's download list is written when it changes (see above).
    void follow(std::shared_ptr<CourseSession> session);
    // Writes the session's list now and stops following it: the window is closing.
    void close();
    // Writes `kept` now (on the calling thread); false when it could not be written.
    bool write(const KeptDownloads& kept);

private:
    class Watcher;
    void changed();
    void writeLoop();
    void stopWriting();
    KeptDownloads keptOf(const CourseSession& session) const;

    const std::filesystem::path folder_;
    const std::filesystem::path file_;
    int lockFd_ = -1;

    std::shared_ptr<CourseSession> session_;
    std::shared_ptr<Watcher> watcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool dirty_ = false;
    bool stopping_ = false;
    bool warned_ = false; // a failed write is told once on standard error
    std::thread writer_;
};
