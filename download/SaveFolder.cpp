#include "download/SaveFolder.h"

#include "download/TaskParamRecord.h"
#include "text/Codepage.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

bool folderFitsEngine(const std::string& folder) {
    return cp936ToUtf16(folder + "/").size() <= TaskParamRecord::longestFolderUnits;
}

std::optional<std::string> saveFolderProblem(const std::string& folder) {
    if (folder.empty())
        return utf8ToCp936("请先填写保存文件夹。");
    // A relative folder would depend on where the program was started from.
    if (folder.front() != '/')
        return utf8ToCp936("保存文件夹必须是以 / 开头的完整路径：") + folder;
    const std::filesystem::path path(cp936ToUtf8(folder));
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (!std::filesystem::is_directory(path, error))
        return utf8ToCp936("无法创建保存文件夹：") + folder;
    if (::access(path.c_str(), W_OK | X_OK) != 0)
        return utf8ToCp936("无法写入保存文件夹：") + folder;
    return std::nullopt;
}
