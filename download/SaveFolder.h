#pragma once
// The checks a save folder passes before any download starts.

#include <optional>
#include <string>

// What keeps `folder` (code page 936) from taking the downloads, as a message for the
// user, or nothing when it can. An absent folder is created on the way.
std::optional<std::string> saveFolderProblem(const std::string& folder);
