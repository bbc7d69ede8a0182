/*
 * Reads a folder once and keeps its entry names, noting which are regular files (links are not
 * followed), with names converted between code page 936 and UTF-8.
 */
#include "download/FolderListings.h"

#include "text/Codepage.h"

#include <filesystem>
#include <system_error>

const FolderListing& FolderListings::of(const std::string& folder) {
    const auto known = listings_.find(folder);
    if (known != listings_.end())
        return known->second;
    // Made before reading, so an unreadable folder stays listed as empty and is not read again.
    FolderListing& found = listings_[folder];
    std::error_code error;
    for (std::filesystem::directory_iterator entry(cp936ToUtf8(folder), error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = utf8ToCp936(entry->path().filename().string());
        found.names.insert(name);
        std::error_code notRegular;
        if (entry->symlink_status(notRegular).type() == std::filesystem::file_type::regular)
            found.regular.insert(name);
    }
    return found;
}
