#include "engine/WriterLock.h"

#include "engine/PartialFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

bool sameFile(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

WriterLock::~WriterLock() {
    release();
}

WriterLock::WriterLock(WriterLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)),
      lockPath_(std::move(other.lockPath_)) {}

WriterLock& WriterLock::operator=(WriterLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        file_ = std::move(other.file_);
        lockPath_ = std::move(other.lockPath_);
    }
    return *this;
}

WriterLock::Outcome WriterLock::take(const std::string& file) {
    release();
    const std::string lockPath = sideFile(file, partialFiles::lock);
    // The holder removes the lock file as it lets go, so a lock taken on a file that was
    // removed (or replaced) meanwhile guards nothing: then it is taken again on the file
    // that now has the name.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == ENOSPC || errno == EDQUOT)
                return Outcome::diskFull;
            return errno == EISDIR || errno == ELOOP ? Outcome::notAFile : Outcome::failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Outcome::takenByOther : Outcome::failed;
        }
        if (sameFile(fd, lockPath)) {
            fd_ = fd;
            file_ = file;
            lockPath_ = lockPath;
            return Outcome::held;
        }
        ::close(fd);
    }
    return Outcome::failed;
}

void WriterLock::release() noexcept {
    if (fd_ < 0)
        return;
    // Removed while still locked: whoever opens the name afterwards gets a new file.
    ::unlink(lockPath_.c_str());
    ::close(fd_);
    fd_ = -1;
    file_.clear();
    lockPath_.clear();
}
