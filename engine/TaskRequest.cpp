/*
 * Reads a task's parameters from the caller's parameter record, turning each UTF-16LE text field
 * into UTF-8 and each logical field into a bool. The result is then checked before the task is
 * created. checkTaskRequest returns the first failure it finds, in the order address, headers,
 * file name, folder.
 */
#include "engine/TaskRequest.h"

#include "contract/dlengine.h"
#include "engine/PartialFiles.h"
#include "engine/Utf16.h"

#include <algorithm>
#include <cctype>

namespace {

// Any nonzero byte across the field's whole width counts as true.
bool readLogical(const unsigned char* base, std::size_t offset) {
    const unsigned char* p = base + offset;
    return std::any_of(p, p + DLENGINE_PARAM_LOGICAL_SIZE, [](unsigned char b) { return b != 0; });
}

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Both the C0 controls and DEL count, so a CR or LF cannot end a header line early.
        return u < 0x20 || u == 0x7F;
    });
}

bool hasAllowedScheme(const std::string& url) {
    std::string lower = url.substr(0, 8);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.starts_with("http://") || lower.starts_with("https://") ||
           lower.starts_with("ftp://");
}

// The file system takes at most 255 bytes per name, and the files beside the download
// add their suffixes to it.
constexpr std::size_t longestFileName = 255 - partialFiles::longestSuffix;

} // namespace

TaskRequest readTaskRequest(const void* record) {
    const auto* base = static_cast<const unsigned char*>(record);
    TaskRequest request;
    request.url = utf16leFieldToUtf8(base + DLENGINE_PARAM_URL, DLENGINE_PARAM_URL_SIZE);
    request.referrer =
        utf16leFieldToUtf8(base + DLENGINE_PARAM_REFERRER, DLENGINE_PARAM_REFERRER_SIZE);
    request.cookies =
        utf16leFieldToUtf8(base + DLENGINE_PARAM_COOKIES, DLENGINE_PARAM_COOKIES_SIZE);
    request.fileName =
        utf16leFieldToUtf8(base + DLENGINE_PARAM_FILE_NAME, DLENGINE_PARAM_FILE_NAME_SIZE);
    request.folder = utf16leFieldToUtf8(base + DLENGINE_PARAM_FOLDER, DLENGINE_PARAM_FOLDER_SIZE);
    request.givenAddressOnly = readLogical(base, DLENGINE_PARAM_GIVEN_ADDRESS_ONLY);
    request.noSmartNaming = readLogical(base, DLENGINE_PARAM_NO_SMART_NAMING);
    request.useResume = readLogical(base, DLENGINE_PARAM_USE_RESUME);
    return request;
}

DlengineFailure checkTaskRequest(const TaskRequest& request) {
    if (request.url.empty() || hasControlCharacter(request.url) || !hasAllowedScheme(request.url))
        return DLENGINE_FAILURE_BAD_ADDRESS;
    if (hasControlCharacter(request.referrer) || hasControlCharacter(request.cookies))
        return DLENGINE_FAILURE_BAD_HEADER;
    const std::string& name = request.fileName;
    // A name must be a single component: no '/', not "." or "..", and short enough to leave room
    // for the longest suffix. An empty name passes only when noSmartNaming is false.
    if (name.find('/') != std::string::npos || name == "." || name == ".." ||
        name.size() > longestFileName || (name.empty() && request.noSmartNaming))
        return DLENGINE_FAILURE_BAD_FILE_NAME;
    // Here the folder is only required to be non-empty.
    if (request.folder.empty())
        return DLENGINE_FAILURE_BAD_FOLDER;
    return DLENGINE_FAILURE_NONE;
}
