/*
 * Records which files had a control file appear in a watched save folder, keyed by the file's own
 * path, so a later question about that file can be answered from inotify events. begin() opens the
 * inotify descriptor on first use, adds one watch per folder, reads what is already queued and
 * then drops any mark of the path, so that only later events count for it. takeWritten() reads the
 * queue and consumes the path's mark. Events wait in the kernel queue until readEvents() runs,
 * which is why both calls read it before they look. The two maps are kept in step, and a dropped
 * watch is removed from both.
 */
#include "engine/ControlFileWatch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const std::string controlSuffix = ".aria2";

bool endsWith(const std::string& text, const std::string& suffix) {
    // The text must be strictly longer than the suffix, so a bare ".aria2" names no file and is
    // not counted as a control file.
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

ControlFileWatch::~ControlFileWatch() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Normalises the path, so a key built from an event's folder and name equals the one built from a
// path: "dl/" with "a.bin" and "dl//a.bin" both give "dl/a.bin".
std::string ControlFileWatch::keyOf(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).lexically_normal().string();
}

void ControlFileWatch::begin(const std::string& folder, const std::string& path) {
    if (unusable_)
        return;
    if (fd_ < 0) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            // Without a descriptor the watch stays off for good, and every later takeWritten()
            // answers false.
            unusable_ = true;
            return;
        }
    }
    if (!watchOfFolder_.count(folder)) {
        // aria2 writes its control file beside and renames it into place; a control file
        // written in place shows as made.
        const int watch = inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CREATE);
        // The folder is not recorded, so a later begin() for the same folder tries to watch it
        // again.
        if (watch < 0)
            return;
        watchOfFolder_[folder] = watch;
        folderOfWatch_[watch] = folder;
    }
    // Reading first turns events queued before this call into marks, so the erase that follows
    // also clears any stale mark of this path.
    readEvents();
    written_.erase(std::filesystem::path(path).lexically_normal().string());
}

bool ControlFileWatch::takeWritten(const std::string& path) {
    if (fd_ < 0)
        return false;
    readEvents();
    return written_.erase(std::filesystem::path(path).lexically_normal().string()) > 0;
}

void ControlFileWatch::readEvents() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        iovec part{buffer, sizeof buffer};
        const ssize_t got = readv(fd_, &part, 1);
        if (got <= 0)
            return; // EAGAIN: nothing more queued
        // Each record is a fixed header followed by event.len name bytes, so the offset steps over
        // both.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                // What was lost cannot be told apart: nothing counts as seen.
                written_.clear();
                continue;
            }
            // The kernel has dropped this watch, so both maps forget it and a later begin() can
            // watch the folder again.
            if (event.mask & IN_IGNORED) {
                const auto folder = folderOfWatch_.find(event.wd);
                if (folder != folderOfWatch_.end()) {
                    watchOfFolder_.erase(folder->second);
                    folderOfWatch_.erase(folder);
                }
                continue;
            }
            if (event.len == 0)
                continue;
            // The name is padded with nulls up to event.len, so only the bytes before the first
            // null are kept.
            const std::string file(name, strnlen(name, event.len));
            const auto folder = folderOfWatch_.find(event.wd);
            if (folder != folderOfWatch_.end() && endsWith(file, controlSuffix))
                written_.insert(
                    keyOf(folder->second, file.substr(0, file.size() - controlSuffix.size())));
        }
        // A read takes every event queued that fits: with room left for the longest
        // event, nothing more was waiting.
        if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer)
            return;
    }
}
