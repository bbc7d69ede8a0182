#pragma once
// The save folder's checks and its making: the one place that decides whether a folder
// (code page 936) can take the downloads, and the one place that makes it.

#include "core/SessionTypes.h"

#include <optional>
#include <string>

// What keeps `folder` (code page 936) from taking the downloads, or nothing when it can:
// it is empty, not a full path, or neither a writable folder nor one that can be made in
// a writable folder. Makes nothing.
std::optional<DownloadRefusal> saveFolderProblem(const std::string& folder);
// Checks `folder` as saveFolderProblem does and, when nothing keeps it from taking the
// downloads, makes it and the folders on its way where they are missing.
std::optional<DownloadRefusal> makeSaveFolder(const std::string& folder);
