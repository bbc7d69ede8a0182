/*
 * Turns each kind of failure into a stable English code plus a text in the run's language.
 * Download rows are mapped by their problem, and engine failure codes go through the shared engine
 * table. Parse failures from the parsing worker are converted from code page 936 to UTF-8 and
 * matched against the message shapes known here. A message of any other shape is passed through as
 * converted.
 */
#include "cli/FailureReasons.h"

#include "cli/Language.h"
#include "core/DownloadTexts.h"
#include "text/Codepage.h"

#include <optional>
#include <string_view>

// The engine's failure codes have their words in one table beside the window's
// (core/DownloadTexts); the command line takes them in its run's language.
FailureReason engineFailureReasonOf(int failureCode) {
    // A code the shared table knows keeps that table's reason code. Its text is picked by
    // speaksChinese() rather than looked up in the catalog.
    if (const auto text = engineFailureText(failureCode))
        return {text->reasonCode, speaksChinese() ? text->chinese : text->english};
    // Any other int32 the record carries, for example 99, gives "unknown error (code 99)" in the
    // run's language.
    return {"unknown_engine_code",
            filled(_("unknown error (code {1})"), {std::to_string(failureCode)})};
}

FailureReason failureReasonOf(const DownloadRow& row) {
    // There is no default case: each DownloadProblem has its own case, and only none breaks out.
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
    // A row without a problem gives an empty code and an empty text.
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
    // The size check comes first so the substr length below cannot wrap around when prefix and
    // suffix overlap. For example, text "ab" with prefix "ab" and suffix "b" starts and ends
    // right, but its size 2 is less than 3.
    if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
        !text.ends_with(suffix))
        return std::nullopt;
    return std::string(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
}

} // namespace

std::string parseFailureText(const std::string& message) {
    // The known messages are compared with this file's literals only after this conversion.
    const std::string text = cp936ToUtf8(message);
    if (text.starts_with("解析失败：地址中没有课程编号"))
        return _("the address holds no course id (expected …/course/introduction/ID.htm)");
    // "解析失败：无法访问课程服务 HOST（REASON）"
    if (const auto rest = between(text, "解析失败：无法访问课程服务 ", "）")) {
        // rfind splits at the last opening full-width bracket, so a host that itself holds one
        // keeps it, and the reason is only what follows.
        const std::size_t open = rest->rfind("（");
        if (open != std::string::npos) {
            const std::string host = rest->substr(0, open);
            // The full-width bracket takes more than one byte in UTF-8, so the skip uses its byte
            // length.
            const std::string reason = rest->substr(open + std::string_view("（").size());
            // A reason missing from the table makes the whole message fall through to the checks
            // below, and in the end it is returned as is.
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
    // The status is taken as it stands between "HTTP " and the closing bracket, without checking
    // that it is digits.
    if (const auto status = between(text, std::string(noLessons) + "（HTTP ", "）"))
        return filled(_("the course service's reply holds no lessons (HTTP {1})"), {*status});
    // A message this program does not know: as the worker said it.
    return text;
}
