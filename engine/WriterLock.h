#pragma once
// One writer per file: a lock of the engine's record beside the file
// ("<name>.aria2.rec", PartialFiles.h), held while a transfer of the engine may write
// the file. The record is the lock, so a file costs one file beside it, made once and
// removed once, rather than a record and a lock file of its own. It is a lock of the
// open file (flock), so another process sees it, and so does another transfer of this
// one.
//
// A record is made only where none is (O_EXCL): made so, it is new and nobody else's.
// One already there (a partial's, or another writer's) is opened and locked, and then
// checked to be still the one of that name, since its holder may have removed it or put
// a new one in its place meanwhile. The holder writes a record that is relied on by way
// of a temporary file, locked before it is renamed over the record, so that the lock
// moves with the name and a full disk or a crash leaves the old record or the new one.
// The record is read and written through the lock's own descriptor.

#include "engine/PartialFiles.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class WriterLock final {
public:
    enum class Outcome {
        held,
        takenByOther, // another writer holds it
        diskFull,     // the record could not be made for want of room
        notAFile,     // a folder or a link has the record's name
        noFolder,     // the folder is gone
        failed,       // the record could not be made or locked
    };

    WriterLock() = default;
    ~WriterLock();
    WriterLock(WriterLock&& other) noexcept;
    WriterLock& operator=(WriterLock&& other) noexcept;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Takes the lock of the file at `file` (lets go of one held before).
    Outcome take(const std::string& file);
    // The record was made by this lock, and nobody has seen what it holds.
    bool madeRecord() const { return made_; }

    // The record's bytes; nothing when it cannot be read or is larger than `limit`.
    std::optional<std::string> read(std::size_t limit) const;
    // Writes `bytes` as the record in place: for a record nothing relies on yet (new, or
    // of a file begun anew), which a crash in the middle leaves unreadable, no worse.
    WriteOutcome write(std::string_view bytes);
    // Puts `bytes` in the record's place whole or not at all, keeping the lock.
    WriteOutcome replace(std::string_view bytes);
    // Removes the record (the file is complete, or was never made); the lock is kept
    // until released.
    void removeRecord() noexcept;

    // Lets go; a record that holds nothing is removed first.
    void release() noexcept;
    bool held() const { return fd_ >= 0; }
    const std::string& file() const { return file_; }

private:
    int fd_ = -1;
    bool made_ = false;
    bool removed_ = false;
    std::size_t size_ = 0; // of the record, as last written or found
    std::string file_;
    std::string recordPath_;
};
