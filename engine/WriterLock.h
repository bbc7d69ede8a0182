#pragma once
// One writer per file: a lock on "<name>.aria2.lock" beside the file, held while a
// transfer of the engine may write the file. It is a lock of the open file (flock), so
// another process sees it, and so does another transfer of this one. The lock file is
// removed when the lock is let go; one a killed process left behind holds no lock.

#include <string>

class WriterLock final {
public:
    enum class Outcome {
        held,
        takenByOther, // another writer holds it
        diskFull,     // the lock file could not be made for want of room
        notAFile,     // a folder or a link has the lock file's name
        failed,       // the lock file could not be made or locked
    };

    WriterLock() = default;
    ~WriterLock();
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Takes the lock of the file at `file` (lets go of one held before).
    Outcome take(const std::string& file);
    // Removes the lock file and lets go; nothing when no lock is held.
    void release() noexcept;
    bool held() const { return fd_ >= 0; }
    const std::string& file() const { return file_; }

private:
    int fd_ = -1;
    std::string file_;
    std::string lockPath_;
};
