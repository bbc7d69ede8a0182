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

} // namespace

std::optional<DownloadRefusal> saveFolderProblem(const std::string& folder) {
    if (folder.empty())
        return DownloadRefusal::noFolder;
    // A relative folder would depend on where the program was started from.
    if (folder.front() != '/')
        return DownloadRefusal::relativeFolder;
    const fs::path path = fs::path(cp936ToUtf8(folder)).lexically_normal();
    std::error_code error;
    if (fs::exists(path, error)) {
        if (!fs::is_directory(path, error))
            return DownloadRefusal::folderCannotBeMade;
        if (!writableFolder(path))
            return DownloadRefusal::folderNotWritable;
        return std::nullopt;
    }
    // A missing folder is made in the nearest folder that is there.
    fs::path existing = path.parent_path();
    while (!existing.empty() && existing != existing.root_path() && !fs::exists(existing, error))
        existing = existing.parent_path();
    if (!writableFolder(existing.empty() ? path.root_path() : existing))
        return DownloadRefusal::folderCannotBeMade;
    return std::nullopt;
}

std::optional<DownloadRefusal> makeSaveFolder(const std::string& folder) {
    const fs::path path(cp936ToUtf8(folder));
    std::error_code error;
    fs::create_directories(path, error);
    if (!fs::is_directory(path, error))
        return DownloadRefusal::folderCannotBeMade;
    if (!writableFolder(path))
        return DownloadRefusal::folderNotWritable;
    return std::nullopt;
}
