#include "engine/FolderListing.h"

#include <dirent.h>

#include <filesystem>
#include <system_error>

namespace {

// A listing not relied on for this long is read again: the tasks of one run follow one
// another within milliseconds, and the end of a long file counts as a use.
constexpr auto stillCurrent = std::chrono::seconds(1);

} // namespace

bool FolderListing::read(Clock::time_point now) {
    valid_ = false;
    present_.clear();
    unknown_.clear();
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            present_.emplace(name);
    }
    ::closedir(dir);
    valid_ = true;
    lastUse_ = now;
    return true;
}

bool FolderListing::current(Clock::time_point now) const {
    return valid_ && now - lastUse_ <= stillCurrent;
}

FolderListing::Entry FolderListing::entry(const std::string& name) const {
    if (!valid_ || unknown_.contains(name))
        return Entry::unknown;
    return present_.contains(name) ? Entry::present : Entry::absent;
}

void FolderListing::notePresent(const std::string& name) {
    unknown_.erase(name);
    present_.insert(name);
}

void FolderListing::noteAbsent(const std::string& name) {
    unknown_.erase(name);
    present_.erase(name);
}

void FolderListing::noteUnknown(const std::string& name) {
    unknown_.insert(name);
}

FolderListing* SaveFolders::listingOf(const std::string& folder,
                                      FolderListing::Clock::time_point now) {
    // "a/b" and "a/b/" are one folder, with one listing.
    std::string key = folder;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    std::unique_ptr<FolderListing>& listing = listings_[key];
    if (!listing)
        listing = std::make_unique<FolderListing>(key);
    if (listing->current(now)) {
        listing->touch(now);
        return listing.get();
    }
    return listing->read(now) ? listing.get() : nullptr;
}
