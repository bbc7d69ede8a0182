#pragma once
// The checks a save folder passes before a pass over the download list starts.

#include "core/SessionTypes.h"

#include <optional>
#include <string>

// What keeps `folder` (code page 936) from taking the downloads, or nothing when it can:
// it is empty, not a full path, or neither a writable folder nor one that can be made in
// a writable folder. Makes nothing.
std::optional<DownloadRefusal> saveFolderProblem(const std::string& folder);
// Makes the folder, and the folders on its way, when missing.
std::optional<DownloadRefusal> makeSaveFolder(const std::string& folder);
