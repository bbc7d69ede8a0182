#pragma once
// What a save folder holds, read once for a run of tasks into it rather than looked up
// name by name for every file: a course of hundreds of short files would otherwise spend
// a dozen failing lookups on each (the file, its control file and every file the engine
// keeps beside it).
//
// The listing is kept current with what the engine does: a name the engine writes is
// noted, and a name that aria2 may write (the file and its control file) is no longer
// known and is looked up on the disk when it next matters. A listing left unused for a
// second is read again at its next use, so that what the user or another program did
// between two runs is seen; within a run, whatever another program makes in the folder
// is caught where it matters: the engine's record of a file is created only where none
// is (and is the file's lock, WriterLock.h), and aria2 refuses a file in its way.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

class FolderListing final {
public:
    using Clock = std::chrono::steady_clock;

    enum class Entry {
        absent,  // not in the folder as it was listed, and not made since
        present, // listed, or made by the engine since
        unknown, // may have changed since: look on the disk
    };

    explicit FolderListing(std::string folder) : folder_(std::move(folder)) {}

    // Makes the folder when it is missing and lists it; false when it cannot be made or
    // read (nothing is known then).
    bool read(Clock::time_point now);
    // Whether the listing is recent enough to rely on at `now`.
    bool current(Clock::time_point now) const;
    // The listing was relied on at `now`, or a file in the folder has just ended.
    void touch(Clock::time_point now) { lastUse_ = now; }

    Entry entry(const std::string& name) const;
    bool mayExist(const std::string& name) const { return entry(name) != Entry::absent; }
    void notePresent(const std::string& name);
    void noteAbsent(const std::string& name);
    void noteUnknown(const std::string& name);

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    bool valid_ = false;
    std::unordered_set<std::string> present_;
    std::unordered_set<std::string> unknown_;
    Clock::time_point lastUse_{};
};

// The engine's listings, one per save folder.
class SaveFolders final {
public:
    // The listing of `folder`, read anew when it is not current (the folder is made when
    // missing); nothing when the folder cannot be made or read.
    FolderListing* listingOf(const std::string& folder, FolderListing::Clock::time_point now);

private:
    std::map<std::string, std::unique_ptr<FolderListing>> listings_;
};
