#include "engine/FileClaim.h"

#include "engine/ControlFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A running transfer's control file is copied into the file's record this often; a file
// that is done within its first second is never copied.
constexpr auto keepPeriod = std::chrono::seconds(1);
// A control file records one bit per piece of at least 1 MiB: even a file of a terabyte
// has one far below this.
constexpr std::size_t largestControlFile = 16 << 20;

enum class NameInUse {
    free,        // nothing of that name
    engineFile,  // a file with its control file beside it
    foreignFile, // a regular file without control file
    other,       // a folder, a link or anything else: never written through
};

NameInUse whatUses(const std::string& file) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (status.type() == fs::file_type::not_found)
        return NameInUse::free;
    if (error || status.type() != fs::file_type::regular)
        return NameInUse::other;
    const std::string control = sideFile(file, partialFiles::control);
    return fs::exists(fs::symlink_status(control, error)) ? NameInUse::engineFile
                                                          : NameInUse::foreignFile;
}

// An empty file beside a record of the engine's: a transfer that was cut off before
// aria2 wrote its control file (which comes before the first data).
bool isEmptyLeftover(const std::string& file) {
    std::error_code error;
    return fs::file_size(file, error) == 0 && !error &&
           fs::exists(fs::symlink_status(sideFile(file, partialFiles::record), error));
}

FileClaim::Result failed(DlengineFailure code) {
    return {FileClaim::Outcome::failed, code};
}

} // namespace

void FileClaim::beginAddition(std::string source) {
    source_ = std::move(source);
    continuing_ = false;
    nameWasFree_ = false;
}

// A file the engine did not make is only probed, and needs no lock; any other takes the
// writer lock first, and is then looked at again.
FileClaim::Result FileClaim::claim(std::string path) {
    path_ = std::move(path);
    NameInUse use = whatUses(path_);
    if (use == NameInUse::other)
        return failed(DLENGINE_FAILURE_NOT_A_FILE);
    if (wouldProbe(use == NameInUse::foreignFile))
        return {Outcome::probe};
    if (!lock_.held()) {
        if (const Result locked = takeLock(); locked.outcome != Outcome::fetch)
            return locked;
    }
    use = whatUses(path_);
    if (use == NameInUse::other)
        return failed(DLENGINE_FAILURE_NOT_A_FILE);
    if (wouldProbe(use == NameInUse::foreignFile)) {
        lock_.release();
        return {Outcome::probe};
    }
    if (use == NameInUse::engineFile)
        return continueOrStartOver();
    // No file, or the engine's own without a control file, which tells nothing of it.
    return startOver();
}

bool FileClaim::wouldProbe(bool foreignFile) const {
    return foreignFile && !madeFile_ && !isEmptyLeftover(path_);
}

FileClaim::Result FileClaim::takeLock() {
    switch (lock_.take(path_)) {
    case WriterLock::Outcome::held:
        return {Outcome::fetch};
    case WriterLock::Outcome::takenByOther:
        return {Outcome::lockedByOther};
    case WriterLock::Outcome::diskFull:
        return failed(DLENGINE_FAILURE_DISK_FULL);
    case WriterLock::Outcome::notAFile:
        return failed(DLENGINE_FAILURE_NOT_A_FILE);
    case WriterLock::Outcome::failed:
        return failed(DLENGINE_FAILURE_FILE_ERROR);
    }
    return failed(DLENGINE_FAILURE_FILE_ERROR);
}

// The engine's partial file is continued when its record names the transfer's source and
// a sound control file is there, or can be put back from the record's copy, and the file
// holds every byte the control file counts as written; otherwise it starts over.
FileClaim::Result FileClaim::continueOrStartOver() {
    const std::optional<PartialRecord> record = readPartialRecord(path_);
    if (!record || record->source != source_)
        return startOver();
    const std::string controlPath = sideFile(path_, partialFiles::control);
    std::string control = readSmallFile(controlPath, largestControlFile).value_or("");
    std::optional<ControlFacts> facts = readControlFile(control);
    if (!facts && (facts = readControlFile(record->controlCopy))) {
        control = record->controlCopy;
        const Result putBack =
            written(replaceFile(controlPath, sideFile(path_, partialFiles::recordTemp), control));
        if (putBack.outcome != Outcome::fetch)
            return putBack;
    }
    std::error_code error;
    const auto size = fs::file_size(path_, error);
    if (!facts || error || static_cast<std::int64_t>(size) < facts->writtenEnd)
        return startOver();
    continuing_ = true;
    controlTotal_ = facts->totalLength;
    controlFinished_ = facts->finishedBytes;
    keptControl_ = std::move(control);
    return {Outcome::fetch};
}

// Clears the name of the file and everything the engine kept beside it, and records the
// transfer's source for the file about to be begun. Only ever called with the writer lock
// held and for the engine's own files: a file without control file is removed only when
// the engine made it in this process or it is an empty leftover beside a record.
FileClaim::Result FileClaim::startOver() {
    for (const std::string& path :
         {path_, sideFile(path_, partialFiles::control), sideFile(path_, partialFiles::controlTemp),
          sideFile(path_, partialFiles::record), sideFile(path_, partialFiles::recordTemp)}) {
        if (!removeFileAt(path))
            return failed(DLENGINE_FAILURE_NOT_A_FILE);
    }
    keptControl_.clear();
    if (const Result recorded = written(writePartialRecord(path_, {source_, {}}));
        recorded.outcome != Outcome::fetch)
        return recorded;
    nameWasFree_ = true;
    return {Outcome::fetch};
}

// Whether a file of the engine's beside the download was written; one that could not be
// fails the transfer, for a full disk with its own code.
FileClaim::Result FileClaim::written(WriteOutcome outcome) {
    switch (outcome) {
    case WriteOutcome::written:
        return {Outcome::fetch};
    case WriteOutcome::diskFull:
        return failed(DLENGINE_FAILURE_DISK_FULL);
    case WriteOutcome::failed:
        return failed(DLENGINE_FAILURE_FILE_ERROR);
    }
    return failed(DLENGINE_FAILURE_FILE_ERROR);
}

FileClaim::ProbeFinding FileClaim::probeFinding(std::int64_t serverLength) {
    const NameInUse use = whatUses(path_);
    if (use == NameInUse::free || use == NameInUse::engineFile)
        return ProbeFinding::nameFreed;
    std::error_code error;
    const auto size = fs::file_size(path_, error);
    if (use == NameInUse::foreignFile && !error && serverLength > 0 &&
        static_cast<std::int64_t>(size) == serverLength) {
        // A record left beside it belonged to a transfer that was cut off as it ended.
        forgetRecord();
        return ProbeFinding::sameLength;
    }
    return ProbeFinding::otherFile;
}

// aria2 refuses a file in the way before it writes a byte. So the file is the engine's
// own once bytes of the transfer are in it, or, when the name was free as the transfer
// was added, as soon as it is there at all (a transfer without a name gets one from the
// reply, which may meet a file only then).
bool FileClaim::turnedOut(bool bytesWritten) const {
    if (madeFile_ || path_.empty())
        return false;
    std::error_code error;
    return bytesWritten || (nameWasFree_ && fs::is_regular_file(fs::symlink_status(path_, error)));
}

void FileClaim::noteMade(bool unnamed) {
    madeFile_ = true;
    if (unnamed)
        writePartialRecord(path_, {source_, {}});
}

bool FileClaim::completeInPlace(std::int64_t totalBytes) const {
    std::error_code error;
    if (path_.empty() || !fs::is_regular_file(path_, error))
        return false;
    const auto size = fs::file_size(path_, error);
    if (error || static_cast<std::int64_t>(size) != totalBytes)
        return false;
    return !fs::exists(sideFile(path_, partialFiles::control), error);
}

void FileClaim::noteComplete() {
    madeFile_ = true;
    forgetRecord();
}

void FileClaim::startKeepClock(Clock::time_point now) {
    nextKeep_ = now + keepPeriod;
}

void FileClaim::keepControlCopyIfDue(Clock::time_point now) {
    if (now < nextKeep_)
        return;
    nextKeep_ = now + keepPeriod;
    keepControlCopy();
}

// Copies the control file into the file's record when it has changed and is sound. A
// copy that cannot be written (the disk is full) leaves the last one in place.
void FileClaim::keepControlCopy() {
    if (!lock_.held() || path_.empty())
        return;
    const auto control = readSmallFile(sideFile(path_, partialFiles::control), largestControlFile);
    if (!control || *control == keptControl_ || !readControlFile(*control))
        return;
    if (writePartialRecord(path_, {source_, *control}) == WriteOutcome::written)
        keptControl_ = *control;
}

void FileClaim::dropOrphanRecord() {
    std::error_code error;
    if (path_.empty() || fs::symlink_status(path_, error).type() != fs::file_type::not_found)
        return;
    for (std::string_view suffix : {partialFiles::record, partialFiles::recordTemp})
        removeFileAt(sideFile(path_, suffix));
}

// (A temporary record is left only by a crash in the middle of writing one; the next
// write, or the next start of the file, removes it.)
void FileClaim::forgetRecord() {
    keptControl_.clear();
    if (path_.empty())
        return;
    for (std::string_view suffix : {partialFiles::record, partialFiles::controlTemp})
        removeFileAt(sideFile(path_, suffix));
}
