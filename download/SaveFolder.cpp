#include "download/SaveFolder.h"

#include "text/Codepage.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

bool writableFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// The folder as a path of this system, converted from code page 936 once for both the
// checks and the making; or what keeps it from taking the downloads.
struct CheckedFolder {
    fs::path path;
    std::optional<DownloadRefusal> problem;
};

CheckedFolder checkFolder(const std::string& folder) {
    if (folder.empty())
        return {{}, DownloadRefusal::noFolder};
    // A relative folder would depend on where the program was started from.
    if (folder.front() != '/')
        return {{}, DownloadRefusal::relativeFolder};
    const fs::path path = fs::path(cp936ToUtf8(folder)).lexically_normal();
    std::error_code error;
    if (fs::exists(path, error)) {
        if (!fs::is_directory(path, error))
            return {path, DownloadRefusal::folderCannotBeMade};
        if (!writableFolder(path))
            return {path, DownloadRefusal::folderNotWritable};
        return {path, std::nullopt};
    }
    // A missing folder is made in the nearest folder that is there.
    fs::path existing = path.parent_path();
    while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, error))
        existing = existing.parent_path();
    if (!writableFolder(existing.empty() ? path.root_path() : existing))
        return {path, DownloadRefusal::folderCannotBeMade};
    return {path, std::nullopt};
}

} // namespace

std::optional<DownloadRefusal> saveFolderProblem(const std::string& folder) {
    return checkFolder(folder).problem;
}

std::optional<DownloadRefusal> makeSaveFolder(const std::string& folder) {
    const CheckedFolder checked = checkFolder(folder);
    if (checked.problem)
        return checked.problem;
    std::error_code error;
    fs::create_directories(checked.path, error);
    if (!fs::is_directory(checked.path, error))
        return DownloadRefusal::folderCannotBeMade;
    if (!writableFolder(checked.path))
        return DownloadRefusal::folderNotWritable;
    return std::nullopt;
}
