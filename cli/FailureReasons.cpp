#include "cli/FailureReasons.h"

#include "cli/Language.h"
#include "contract/dlengine.h"
#include "text/Codepage.h"

#include <optional>
#include <string_view>

namespace {

// The engine's failure codes (libdlengine's contract) as the command line tells them: a
// stable English reason code for scripts and the reason in the run's language. A switch
// without a default, so that the compiler names a code of the contract left out here.
std::optional<FailureReason> knownEngineReason(DlengineFailure code) {
    switch (code) {
    case DLENGINE_FAILURE_NONE:
        return std::nullopt;
    case DLENGINE_FAILURE_MISSING_RECORD:
        return FailureReason{"missing_task_parameters", _("the task's parameters are missing")};
    case DLENGINE_FAILURE_BAD_ADDRESS:
        return FailureReason{"bad_video_address", _("the video address is not valid")};
    case DLENGINE_FAILURE_BAD_HEADER:
        return FailureReason{"bad_request_headers", _("the request headers are not valid")};
    case DLENGINE_FAILURE_BAD_FILE_NAME:
        return FailureReason{"bad_file_name", _("the file name is not valid")};
    case DLENGINE_FAILURE_BAD_FOLDER:
        return FailureReason{"cannot_create_folder", _("the save folder cannot be made")};
    case DLENGINE_FAILURE_ENGINE_UNAVAILABLE:
        return FailureReason{"engine_cannot_start", _("the download engine cannot start")};
    case DLENGINE_FAILURE_NOT_FOUND:
        return FailureReason{"not_found", _("the file is not on the server")};
    case DLENGINE_FAILURE_TIMED_OUT:
        return FailureReason{"timed_out", _("the connection timed out, also when tried again")};
    case DLENGINE_FAILURE_NETWORK_ERROR:
        return FailureReason{"connection_failed",
                             _("the connection failed, also when tried again")};
    case DLENGINE_FAILURE_SERVER_ERROR:
        return FailureReason{"server_error", _("the server failed, also when tried again")};
    case DLENGINE_FAILURE_FILE_ERROR:
        return FailureReason{"cannot_write_file", _("the file cannot be written")};
    // Another task of this engine, or another program.
    case DLENGINE_FAILURE_FILE_EXISTS:
    case DLENGINE_FAILURE_ANOTHER_WRITER:
        return FailureReason{"file_in_use", _("another download is writing this file")};
    case DLENGINE_FAILURE_UNFINISHED_FILE:
        return FailureReason{"file_incomplete", _("the file is incomplete")};
    case DLENGINE_FAILURE_FOREIGN_FILE:
        return FailureReason{"different_file_exists",
                             _("a file of that name with other content is already there")};
    case DLENGINE_FAILURE_NOT_A_FILE:
        return FailureReason{"name_taken", _("a folder or link of that name is in the way")};
    case DLENGINE_FAILURE_OTHER_ERROR:
        return FailureReason{"unknown_error", _("the download failed for an unknown reason")};
    case DLENGINE_FAILURE_DISK_FULL:
        return FailureReason{"disk_full", _("the disk is full")};
    case DLENGINE_FAILURE_PROXY_UNREACHABLE:
        return FailureReason{"proxy_unreachable", _("the proxy cannot be reached")};
    case DLENGINE_FAILURE_PROXY_REFUSED:
        return FailureReason{"proxy_refused", _("the proxy refused the user or password")};
    case DLENGINE_FAILURE_ADDRESS_REFUSED:
        return FailureReason{"address_refused",
                             _("the server refused the video address (it has expired)")};
    }
    return std::nullopt;
}

} // namespace

FailureReason engineFailureReasonOf(int failureCode) {
    if (auto reason = knownEngineReason(static_cast<DlengineFailure>(failureCode)))
        return *reason;
    return {"unknown_engine_code",
            filled(_("unknown error (code {1})"), {std::to_string(failureCode)})};
}

FailureReason failureReasonOf(const DownloadRow& row) {
    switch (row.problem) {
    case DownloadProblem::none:
        break;
    case DownloadProblem::noAddress:
        return {"no_video_address", _("no video address")};
    case DownloadProblem::addressTimedOut:
        return {"video_address_timed_out", _("the video address did not come in time")};
    case DownloadProblem::addressTooLong:
        return {"video_address_too_long", _("the video address is too long")};
    case DownloadProblem::taskNotPrepared:
        return {"task_not_prepared", _("the download task could not be prepared")};
    case DownloadProblem::stoppedByFullDisk:
        return {"stopped_by_full_disk", _("stopped: the disk is full")};
    case DownloadProblem::engine:
        return engineFailureReasonOf(row.failureCode);
    case DownloadProblem::serviceUnreachable:
        return {"service_unreachable",
                filled(_("cannot reach the course service {1} for a new video address"),
                       {cp936ToUtf8(row.service)})};
    }
    return {"", ""};
}

FailureReason engineHaltedReason() {
    return {"engine_stopped", _("the download engine stopped without finishing it")};
}

namespace {

struct WorkerWords {
    const char* chinese; // as the parsing worker says it
    const char* message; // ours
};

// Why the course service could not be reached.
constexpr WorkerWords unreachableReasons[] = {
    {"课程服务的地址无效", N_("the service's address is not valid")},
    {"找不到服务器", N_("host not found")},
    {"无法连接", N_("cannot connect")},
    {"等待回复超时", N_("no reply in time")},
    {"安全连接失败", N_("secure connection failed")},
    {"回复不完整", N_("the reply was cut short")},
    {"回复过大", N_("the reply is too large")},
    {"重定向过多", N_("too many redirects")},
    {"网络错误", N_("network error")},
};

// `text` without `prefix` and `suffix`, when it has both.
std::optional<std::string> between(std::string_view text, std::string_view prefix,
                                   std::string_view suffix) {
    if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
        !text.ends_with(suffix))
        return std::nullopt;
    return std::string(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

} // namespace

std::string parseFailureText(const std::string& message) {
    const std::string text = cp936ToUtf8(message);
    if (text.starts_with("解析失败：地址中没有课程编号"))
        return _("the address holds no course id (expected …/course/introduction/ID.htm)");
    // "解析失败：无法访问课程服务 HOST（REASON）"
    if (const auto rest = between(text, "解析失败：无法访问课程服务 ", "）")) {
        const std::size_t open = rest->rfind("（");
        if (open != std::string::npos) {
            const std::string host = rest->substr(0, open);
            const std::string reason = rest->substr(open + std::string_view("（").size());
            for (const WorkerWords& words : unreachableReasons) {
                if (reason == words.chinese)
                    return filled(_("cannot reach the course service {1} ({2})"),
                                  {host, translated(words.message)});
            }
        }
    }
    // "解析失败：课程服务的回复中没有课时", with "（HTTP 500）" when the status was not 200.
    constexpr std::string_view noLessons = "解析失败：课程服务的回复中没有课时";
    if (text == noLessons)
        return _("the course service's reply holds no lessons");
    if (const auto status = between(text, std::string(noLessons) + "（HTTP ", "）"))
        return filled(_("the course service's reply holds no lessons (HTTP {1})"), {*status});
    // A message this program does not know: as the worker said it.
    return text;
}
