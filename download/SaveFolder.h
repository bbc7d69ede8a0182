#pragma once
// The checks a save folder passes before any download starts.

#include <optional>
#include <string>

// What keeps `folder` (code page 936) from taking the downloads, as a message for the
// user, or nothing when it can. An absent folder is created on the way.
std::optional<std::string> saveFolderProblem(const std::string& folder);

// Whether the engine's record holds `folder` (code page 936) with the "/" the controller
// adds; a longer one would reach the engine cut short, naming another folder.
bool folderFitsEngine(const std::string& folder);
