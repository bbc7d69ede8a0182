#pragma once
// A transfer's hold on the file it writes: the file's path, its writer lock (WriterLock),
// the record of where the file's bytes come from and the copy of aria2's control file
// kept in that record (PartialFiles.h).
//
// The file is claimed before every addition to the transfer session. A file the engine
// did not make is never written: it is only probed, its length compared with the
// server's, and needs no lock. Any other takes the writer lock first, and is then looked
// at again, since another writer may have changed it until then. The engine's partial
// file is continued when its record names the transfer's source and a sound control file
// is there, or can be put back from the record's copy; otherwise it starts over.
//
// What is in the folder is taken from its listing (FolderListing.h) where the listing
// knows, and looked up on the disk where it does not: a new file costs its record (made,
// written and removed once, and the lock besides) and two looks at its end. A file found
// in the way after all (aria2 refuses it) is looked at again on the disk (lookAgain).

#include "contract/dlengine.h"
#include "engine/FolderListing.h"
#include "engine/PartialFiles.h"
#include "engine/WriterLock.h"

#include <chrono>
#include <cstdint>
#include <string>

class FileClaim final {
public:
    using Clock = std::chrono::steady_clock;

    enum class Outcome {
        fetch,         // the file is the transfer's to write: new, continued or begun anew
        probe,         // a file the engine did not make is in the way: only ask its length
        lockedByOther, // another writer holds the file's lock
        failed,        // `failure` says why
    };
    struct Result {
        Outcome outcome = Outcome::failed;
        DlengineFailure failure = DLENGINE_FAILURE_NONE;
    };

    // What a probe of a file in the way found, given the server's length.
    enum class ProbeFinding {
        nameFreed,  // the file went away, or became the engine's, meanwhile: fetch it
        sameLength, // the file is already complete; what was kept beside it is gone
        otherFile,  // another length, or the server gives none: the file is left alone
    };

    // Before every addition: forgets what the last one found. `source`: where the
    // transfer's bytes come from (sourceOf).
    void beginAddition(std::string source);
    // Claims the file at `path`, in the folder `listing` lists (null: look on the disk).
    Result claim(std::string path, FolderListing* listing);
    // Begins the claimed file anew, as a partial the transfer cannot continue.
    Result startOver();
    ProbeFinding probeFinding(std::int64_t serverLength);

    const std::string& path() const { return path_; }
    // The name an unnamed task's file got from the reply.
    void setPath(std::string path) { path_ = std::move(path); }
    // The last addition continues a partial file, whose control file said this.
    bool continuing() const { return continuing_; }
    std::int64_t controlTotal() const { return controlTotal_; }
    std::int64_t controlFinished() const { return controlFinished_; }

    // Whether the engine made the file in this process.
    bool madeFile() const { return madeFile_; }
    // Whether the file is the engine's by now: bytes of the transfer are in it
    // (`bytesWritten`), or the name was free as the transfer was added and a file stands
    // there (looked for only when `look`: the transfer is leaving the session).
    bool turnedOut(bool bytesWritten, bool look) const;
    // The name was taken for free from the folder's listing as the transfer was added.
    bool listedFree() const { return listedFree_; }
    // A file stands in the way where the listing said none was: the record made for the
    // transfer goes, and the next claim looks on the disk.
    void lookAgain();
    // The file is the engine's; an unnamed task's file, whose name came from the reply,
    // gets its record now, to be continued like any other.
    void noteMade(bool unnamed);
    // The whole file under its final name, with no control file left over.
    bool completeInPlace(std::int64_t totalBytes) const;
    // The file is complete: what the engine kept beside it goes.
    void noteComplete();

    // The control file is copied into the record at most once a period from `now` on.
    void startKeepClock(Clock::time_point now);
    // Copies the control file into the record when the period is over and it changed;
    // one that records no byte written yet is looked at again a tenth of a second on.
    void keepControlCopyIfDue(Clock::time_point now);
    // A transfer that ended before aria2 made its file (a 404, say) leaves no record.
    void dropOrphanRecord();

    bool holdsLock() const { return lock_.held(); }
    const std::string& lockedFile() const { return lock_.file(); }
    void release() noexcept;

private:
    enum class NameInUse {
        free,        // nothing of that name
        engineFile,  // a file with its control file beside it
        foreignFile, // a regular file without control file
        other,       // a folder, a link or anything else: never written through
    };

    NameInUse whatUses() const;
    bool isEmptyLeftover() const;
    // Whether the file's name with `suffix` may be in the folder.
    bool mayBeThere(std::string_view suffix) const;
    void note(std::string_view suffix, FolderListing::Entry entry);
    void noteAriaWrites();
    Result takeLock();
    Result continueOrStartOver();
    Result written(WriteOutcome outcome);
    bool keepControlCopy();
    void forgetRecord();
    bool wouldProbe(bool foreignFile) const;

    std::string path_;
    std::string source_;
    WriterLock lock_;
    FolderListing* listing_ = nullptr;
    bool lookOnDisk_ = false;  // the listing is not relied on for this file any more
    bool listedFree_ = false;  // the last claim took the name for free from the listing
    bool recordGone_ = false;  // the record was removed once the file was complete
    bool madeFile_ = false;    // the engine created the file in this process
    bool nameWasFree_ = false; // no file of the name was there when last added
    bool continuing_ = false;
    std::int64_t controlTotal_ = 0;
    std::int64_t controlFinished_ = 0;
    // The control file last copied into the record, and when to look again.
    std::string keptControl_;
    Clock::time_point nextKeep_{};
};
