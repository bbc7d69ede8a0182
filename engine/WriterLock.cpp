#include "engine/WriterLock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int recordFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;

bool isDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

WriterLock::Outcome openFailure(int error) {
    if (isDiskFull(error))
        return WriterLock::Outcome::diskFull;
    if (error == ENOENT)
        return WriterLock::Outcome::noFolder;
    return error == EISDIR || error == ELOOP ? WriterLock::Outcome::notAFile
                                             : WriterLock::Outcome::failed;
}

bool writeAllAt(int fd, std::string_view bytes) {
    off_t at = 0;
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
        at += written;
    }
    return true;
}

WriteOutcome outcomeOf(int error) {
    return isDiskFull(error) ? WriteOutcome::diskFull : WriteOutcome::failed;
}

// Earlier versions of the engine locked a file of its own, "<name>.aria2.lock", and kept
// the record unlocked beside it. A record found there may be such a writer's: its lock
// is honoured, and one a killed process left behind is removed.
bool heldByEarlierVersion(const std::string& file) {
    const std::string lockPath = file + ".aria2.lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held)
        ::unlink(lockPath.c_str());
    ::close(fd);
    return held;
}

} // namespace

WriterLock::~WriterLock() {
    release();
}

WriterLock::WriterLock(WriterLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), made_(other.made_), removed_(other.removed_),
      size_(other.size_), file_(std::move(other.file_)), recordPath_(std::move(other.recordPath_)) {
}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        made_ = other.made_;
        removed_ = other.removed_;
        size_ = other.size_;
        file_ = std::move(other.file_);
        recordPath_ = std::move(other.recordPath_);
    }
    return *this;
}

WriterLock::Outcome WriterLock::take(const std::string& file) {
    release();
    const std::string recordPath = sideFile(file, partialFiles::record);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Where no record is, a new one: nobody else has seen it, so once locked it needs
        // no second look.
        bool made = true;
        int fd = ::open(recordPath.c_str(), recordFlags | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            fd = ::open(recordPath.c_str(), recordFlags);
            if (fd < 0 && errno == ENOENT)
                continue; // removed meanwhile
        }
        if (fd < 0)
            return openFailure(errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Outcome::takenByOther : Outcome::failed;
        }
        // A record found there may have been removed, or replaced by a new one, by its
        // holder before the lock was had: the lock of a record no longer linked guards
        // nothing, and is taken again on the one that has the name now.
        struct stat status {};
        if (!made && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
            ::close(fd);
            return Outcome::failed;
        }
        if (!made && status.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        if (!made && heldByEarlierVersion(file)) {
            ::close(fd);
            return Outcome::takenByOther;
        }
        fd_ = fd;
        made_ = made;
        removed_ = false;
        size_ = made ? 0 : static_cast<std::size_t>(status.st_size);
        file_ = file;
        recordPath_ = recordPath;
        return Outcome::held;
    }
    return Outcome::failed;
}

std::optional<std::string> WriterLock::read(std::size_t limit) const {
    if (fd_ < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (off_t at = 0;;) {
        // preadv with the buffer's own size, for the same reason as readSmallFile.
        iovec into{buffer, sizeof buffer};
        const ssize_t got = ::preadv(fd_, &into, 1, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > limit)
            return std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

WriteOutcome WriterLock::write(std::string_view bytes) {
    if (fd_ < 0 || removed_)
        return WriteOutcome::failed;
    if (size_ > 0 && ::ftruncate(fd_, 0) != 0)
        return outcomeOf(errno);
    size_ = 0;
    if (!writeAllAt(fd_, bytes)) {
        const int error = errno;
        // What was written of it is of no use; an empty record is removed as the lock goes.
        if (::ftruncate(fd_, 0) != 0)
            size_ = 1;
        return outcomeOf(error);
    }
    size_ = bytes.size();
    return WriteOutcome::written;
}

WriteOutcome WriterLock::replace(std::string_view bytes) {
    if (fd_ < 0 || removed_)
        return WriteOutcome::failed;
    const std::string temp = sideFile(file_, partialFiles::recordTemp);
    // Made anew, never opened as it stands: a link at the temporary name would send the
    // bytes wherever it points. One a crash left behind is removed first.
    int fd = ::open(temp.c_str(), recordFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST && removeFileAt(temp))
        fd = ::open(temp.c_str(), recordFlags | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return outcomeOf(errno);
    // Locked before it takes the record's name: nobody else opens the temporary name.
    const bool whole = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAllAt(fd, bytes) &&
                       std::rename(temp.c_str(), recordPath_.c_str()) == 0;
    if (!whole) {
        const int error = errno;
        ::unlink(temp.c_str());
        ::close(fd);
        return outcomeOf(error);
    }
    ::close(fd_);
    fd_ = fd;
    size_ = bytes.size();
    return WriteOutcome::written;
}

void WriterLock::removeRecord() noexcept {
    if (fd_ < 0 || removed_)
        return;
    // Removed while still locked: whoever opens the name afterwards gets a new record.
    ::unlink(recordPath_.c_str());
    removed_ = true;
}

void WriterLock::release() noexcept {
    if (fd_ < 0)
        return;
    if (size_ == 0)
        removeRecord();
    ::close(fd_);
    fd_ = -1;
    made_ = false;
    removed_ = false;
    size_ = 0;
    file_.clear();
    recordPath_.clear();
}
