#include "engine/FileClaim.h"

#include "engine/ControlFile.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A running transfer's control file is copied into the file's record this often; a file
// that is done within its first second is never copied.
constexpr auto keepPeriod = std::chrono::seconds(1);
// How soon a control file that records no byte yet is looked at again.
constexpr auto recheckPeriod = std::chrono::milliseconds(100);
// A control file records one bit per piece of at least 1 MiB: even a file of a terabyte
// has one far below this.
constexpr std::size_t largestControlFile = 16 << 20;

bool isRegularFile(const std::string& path, std::int64_t* size = nullptr) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (size)
        *size = status.st_size;
    return true;
}

FileClaim::Result failed(DlengineFailure code) {
    return {FileClaim::Outcome::failed, code};
}

} // namespace

void FileClaim::beginAddition(std::string source) {
    source_ = std::move(source);
    continuing_ = false;
    nameWasFree_ = false;
    listedFree_ = false;
}

FileClaim::NameInUse FileClaim::whatUses() const {
    if (!mayBeThere({}) && !mayBeThere(partialFiles::control))
        return NameInUse::free;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path_, error);
    if (status.type() == fs::file_type::not_found)
        return NameInUse::free;
    if (error || status.type() != fs::file_type::regular)
        return NameInUse::other;
    const std::string control = sideFile(path_, partialFiles::control);
    return fs::exists(fs::symlink_status(control, error)) ? NameInUse::engineFile
                                                          : NameInUse::foreignFile;
}

// An empty file beside a record of the engine's: a transfer that was cut off before
// aria2 wrote its control file (which comes before the first data). A record the lock
// has just made is no such record.
bool FileClaim::isEmptyLeftover() const {
    std::int64_t size = -1;
    if (!isRegularFile(path_, &size) || size != 0)
        return false;
    if (lock_.held())
        return !lock_.madeRecord();
    return fs::exists(fs::symlink_status(sideFile(path_, partialFiles::record)));
}

bool FileClaim::mayBeThere(std::string_view suffix) const {
    return !listing_ || lookOnDisk_ || listing_->mayExist(fileNameOf(path_) + std::string(suffix));
}

void FileClaim::note(std::string_view suffix, FolderListing::Entry entry) {
    if (!listing_)
        return;
    const std::string name = fileNameOf(path_) + std::string(suffix);
    switch (entry) {
    case FolderListing::Entry::absent:
        return listing_->noteAbsent(name);
    case FolderListing::Entry::present:
        return listing_->notePresent(name);
    case FolderListing::Entry::unknown:
        return listing_->noteUnknown(name);
    }
}

// A file the engine did not make is only probed, and needs no lock; any other takes the
// writer lock first, and is then looked at again.
FileClaim::Result FileClaim::claim(std::string path, FolderListing* listing) {
    path_ = std::move(path);
    listing_ = listing;
    recordGone_ = false;
    if (listing_)
        listing_->touch(Clock::now());
    NameInUse use = whatUses();
    if (use == NameInUse::other)
        return failed(DLENGINE_FAILURE_NOT_A_FILE);
    if (wouldProbe(use == NameInUse::foreignFile))
        return {Outcome::probe};
    if (!lock_.held()) {
        if (const Result locked = takeLock(); locked.outcome != Outcome::fetch)
            return locked;
    }
    use = whatUses();
    if (use == NameInUse::other)
        return failed(DLENGINE_FAILURE_NOT_A_FILE);
    if (wouldProbe(use == NameInUse::foreignFile)) {
        lock_.release();
        return {Outcome::probe};
    }
    if (use == NameInUse::engineFile)
        return continueOrStartOver();
    listedFree_ = !mayBeThere({}) && !mayBeThere(partialFiles::control);
    // No file, or the engine's own without a control file, which tells nothing of it.
    return startOver();
}

bool FileClaim::wouldProbe(bool foreignFile) const {
    return foreignFile && !madeFile_ && !isEmptyLeftover();
}

// A record made by the lock means that no other writer had the file; one found there
// belongs to a partial or to another writer, so the file is looked at on the disk.
FileClaim::Result FileClaim::takeLock() {
    WriterLock::Outcome taken = lock_.take(path_);
    if (taken == WriterLock::Outcome::noFolder && listing_ && listing_->read(Clock::now()))
        taken = lock_.take(path_); // the folder was removed meanwhile, and is made again
    switch (taken) {
    case WriterLock::Outcome::held:
        if (!lock_.madeRecord())
            lookOnDisk_ = true;
        note(partialFiles::record, FolderListing::Entry::present);
        return {Outcome::fetch};
    case WriterLock::Outcome::noFolder:
        return failed(DLENGINE_FAILURE_BAD_FOLDER);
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
    const auto bytes = lock_.read(largestRecord);
    const std::optional<PartialRecord> record = bytes ? parsePartialRecord(*bytes) : std::nullopt;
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
    noteAriaWrites();
    controlTotal_ = facts->totalLength;
    controlFinished_ = facts->finishedBytes;
    keptControl_ = std::move(control);
    return {Outcome::fetch};
}

// Clears the name of the file and everything the engine kept beside it, and records the
// transfer's source for the file about to be begun. Only ever called with the writer lock
// held and for the engine's own files: a file without control file is removed only when
// the engine made it in this process or it is an empty leftover beside a record. Names
// the folder's listing knows to be free are not looked for.
FileClaim::Result FileClaim::startOver() {
    for (std::string_view suffix : {std::string_view(), partialFiles::control,
                                    partialFiles::controlTemp, partialFiles::recordTemp}) {
        if (!mayBeThere(suffix))
            continue;
        if (!removeFileAt(sideFile(path_, suffix)))
            return failed(DLENGINE_FAILURE_NOT_A_FILE);
        note(suffix, FolderListing::Entry::absent);
    }
    keptControl_.clear();
    if (const Result recorded = written(lock_.write(formatPartialRecord({source_, {}})));
        recorded.outcome != Outcome::fetch)
        return recorded;
    noteAriaWrites();
    nameWasFree_ = true;
    return {Outcome::fetch};
}

// aria2 makes the file and its control file, and removes the control file at the end:
// those names are looked up on the disk when they next matter.
void FileClaim::noteAriaWrites() {
    note({}, FolderListing::Entry::unknown);
    note(partialFiles::control, FolderListing::Entry::unknown);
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
    const NameInUse use = whatUses();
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
bool FileClaim::turnedOut(bool bytesWritten, bool look) const {
    if (madeFile_ || path_.empty())
        return false;
    return bytesWritten || (look && nameWasFree_ && isRegularFile(path_));
}

void FileClaim::lookAgain() {
    lookOnDisk_ = true;
    if (!lock_.held())
        return;
    // The record written for the file about to be begun names no file of the engine's.
    if (nameWasFree_ && !madeFile_)
        lock_.removeRecord();
    lock_.release();
}

void FileClaim::noteMade(bool unnamed) {
    madeFile_ = true;
    if (unnamed)
        writePartialRecord(path_, {source_, {}});
}

// Two looks: the file, and that no control file is left beside it.
bool FileClaim::completeInPlace(std::int64_t totalBytes) const {
    std::int64_t size = -1;
    if (path_.empty() || !isRegularFile(path_, &size) || size != totalBytes)
        return false;
    struct stat status {};
    return ::lstat(sideFile(path_, partialFiles::control).c_str(), &status) != 0 && errno == ENOENT;
}

void FileClaim::noteComplete() {
    madeFile_ = true;
    forgetRecord();
    note({}, FolderListing::Entry::present);
    note(partialFiles::control, FolderListing::Entry::absent);
    if (listing_)
        listing_->touch(Clock::now());
}

void FileClaim::startKeepClock(Clock::time_point now) {
    nextKeep_ = now + keepPeriod;
}

void FileClaim::keepControlCopyIfDue(Clock::time_point now) {
    if (now < nextKeep_)
        return;
    // aria2 saves its control file on a clock of its own, the first time before any
    // byte has come. A copy of that save would keep nothing for a second more, and on a
    // disk about to fill up there may be no room for the next one: the control file is
    // looked at again shortly instead, until it records bytes.
    nextKeep_ = now + (keepControlCopy() ? keepPeriod : recheckPeriod);
}

// Copies the control file into the file's record when it has changed, is sound and
// records written bytes. A copy that cannot be written (the disk is full) leaves the last
// one in place. False when the control file records no byte written yet.
bool FileClaim::keepControlCopy() {
    if (!lock_.held() || path_.empty())
        return true;
    const auto control = readSmallFile(sideFile(path_, partialFiles::control), largestControlFile);
    if (!control || *control == keptControl_)
        return true;
    const std::optional<ControlFacts> facts = readControlFile(*control);
    if (!facts)
        return true;
    if (facts->writtenEnd == 0)
        return false;
    if (lock_.replace(formatPartialRecord({source_, *control})) == WriteOutcome::written)
        keptControl_ = *control;
    return true;
}

void FileClaim::dropOrphanRecord() {
    if (path_.empty() || recordGone_)
        return;
    std::error_code error;
    if (fs::symlink_status(path_, error).type() != fs::file_type::not_found)
        return;
    forgetRecord();
}

// The record goes (removed under the lock when it is held) and so does a control file
// aria2 left half-written. (A temporary record is left only by a crash in the middle of
// writing one; the next write, or the next start of the file, removes it.)
void FileClaim::forgetRecord() {
    keptControl_.clear();
    if (path_.empty())
        return;
    if (lock_.held())
        lock_.removeRecord();
    else
        removeFileAt(sideFile(path_, partialFiles::record));
    recordGone_ = true;
    note(partialFiles::record, FolderListing::Entry::absent);
    if (mayBeThere(partialFiles::controlTemp))
        removeFileAt(sideFile(path_, partialFiles::controlTemp));
}

void FileClaim::release() noexcept {
    lock_.release();
    if (listing_)
        listing_->touch(Clock::now());
}
