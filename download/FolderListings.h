#pragma once
// What the folders of a pass hold, each listed once per pass: asking the disk for every
// row would cost a listing per file. The files the pass itself writes are known by their
// rows' outcomes, not from the listing. Texts are code page 936.

#include "download/DownloadPlan.h"

#include <map>
#include <string>

class FolderListings {
public:
    // The listing of `folder`, made the first time it is asked for; an unreadable or
    // missing folder lists nothing.
    const FolderListing& of(const std::string& folder);
    // A new pass looks at the folders anew.
    void clear() { listings_.clear(); }

private:
    std::map<std::string, FolderListing> listings_;
};
