/*
 * Turns the session's typed values (sizes, speeds, row positions, states, refusals, outcomes and
 * the engine's failure codes) into the texts the download list and page show. The texts are
 * written in UTF-8 and handed back in code page 936 through utf8ToCp936; texts from the session,
 * such as a folder or a service, are appended as they are. completionCellText and speedLineText
 * put the smaller pieces together, and every failure code is read through the one table in
 * failureTextOf, which engineFailureText and engineFailureReason share.
 */
#include "core/DownloadTexts.h"

#include "contract/dlengine.h"

#include "text/Codepage.h"

#include <cinttypes>
#include <cstdio>

std::string sizeText(std::int64_t bytes) {
    constexpr std::uint64_t gigabyte = 1073741824;
    constexpr std::uint64_t megabyte = 1048576;
    // The sign is kept apart and the unit chosen from the magnitude, so -1572864 prints as
    // "-1.50MB" just as 1572864 prints "1.50MB".
    const bool negative = bytes < 0;
    // The magnitude as unsigned, so that the lowest int64 has one too.
    const std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(bytes) + 1 : static_cast<std::uint64_t>(bytes);
    // Exactly 1073741824 bytes already counts in GB ("1.00GB"); one byte less stays in MB
    // ("1024.00MB").
    const std::uint64_t unit = magnitude >= gigabyte ? gigabyte : megabyte;
    // Hundredths of the unit, rounded half away from zero, in exact integer arithmetic.
    std::uint64_t hundredths = magnitude / unit * 100;
    // Neither product can overflow: the whole part is at most 2^33 times 100, and the rest is
    // below 2^30 before it is multiplied by 100.
    const std::uint64_t scaledRest = magnitude % unit * 100;
    hundredths += scaledRest / unit;
    if (scaledRest % unit * 2 >= unit) {
        ++hundredths;
    }
    // 48 bytes hold the sign, at most eleven whole digits, the point, two decimals, the unit and
    // the terminator.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%" PRIu64 ".%02" PRIu64 "%s", negative ? "-" : "",
                  hundredths / 100, hundredths % 100, unit == gigabyte ? "GB" : "MB");
    return buffer;
}

std::string speedText(std::int32_t bytesPerSecond, std::int32_t available, std::int32_t total) {
    // The fixed parts are converted once, on the first call, and reused afterwards.
    static const std::string prefix = utf8ToCp936("当前速度：");
    static const std::string megabytes = utf8ToCp936("MB    可用资源数：");
    static const std::string kilobytes = utf8ToCp936("KB    可用资源数：");
    // Both units round down: 1572864 bytes a second shows as 1MB, and 1048575 as 1023KB.
    const bool inMegabytes = bytesPerSecond >= 1048576;
    const std::int32_t whole = inMegabytes ? bytesPerSecond / 1048576 : bytesPerSecond / 1024;
    return prefix + std::to_string(whole) + (inMegabytes ? megabytes : kilobytes) +
           std::to_string(available) + "/" + std::to_string(total);
}

std::string positionText(int row, int rows) {
    return utf8ToCp936("第 " + std::to_string(row) + "/" + std::to_string(rows) + " 个");
}

std::string passSummaryText(const PassSummary& summary) {
    const DownloadCounts& counts = summary.counts;
    std::string cause;
    switch (summary.end) {
    case PassEnd::listDone:
        break;
    case PassEnd::diskFull:
        cause = "磁盘空间不足，其后的文件没有开始；";
        break;
    case PassEnd::proxyUnreachable:
        // The proxy text is joined to the UTF-8 sentence before it is converted, so it is taken as
        // UTF-8.
        cause = "无法连接代理 " + summary.proxy + "，其后的文件没有开始；";
        break;
    case PassEnd::proxyRefused:
        cause = "代理拒绝了用户名或密码，其后的文件没有开始；";
        break;
    }
    // For PassEnd::listDone the cause stays empty and only the counts follow the prefix.
    return utf8ToCp936("下载结束：" + cause + "完成 " + std::to_string(counts.finished) +
                       " 个，已存在 " + std::to_string(counts.existing) + " 个，失败 " +
                       std::to_string(counts.failed) + " 个");
}

std::string stateText(DownloadState state) {
    const char* text = "";
    switch (state) {
    // none gives an empty label.
    case DownloadState::none:
        break;
    case DownloadState::cancelled:
        text = "已取消";
        break;
    case DownloadState::paused:
        text = "已暂停";
        break;
    case DownloadState::downloading:
        text = "下载中";
        break;
    case DownloadState::requesting:
        text = "发送请求";
        break;
    case DownloadState::stopping:
        text = "结束请求";
        break;
    case DownloadState::passEnded:
        text = "下载结束";
        break;
    case DownloadState::folderTooLong:
        text = "保存路径过长";
        break;
    }
    return utf8ToCp936(text);
}

std::string speedLineText(const DownloadStatus& status) {
    // A finished pass's summary replaces the whole line: no speed or position is shown beside it.
    if (status.summary)
        return passSummaryText(*status.summary);
    std::string line;
    if (status.speed)
        line = speedText(status.speed->bytesPerSecond, status.speed->availableSources,
                         status.speed->totalSources);
    if (status.position) {
        // The four blanks go in only between two parts, so a line with only a position begins with
        // it.
        if (!line.empty())
            line += "    ";
        // A range is shown only when lastRow lies beyond row; an equal or lower lastRow gives the
        // single position.
        line += status.position->lastRow > status.position->row
                    ? positionRangeText(status.position->row, status.position->lastRow,
                                        status.position->rows)
                    : positionText(status.position->row, status.position->rows);
    }
    return line;
}

std::string refusalText(DownloadRefusal reason, const std::string& folder) {
    switch (reason) {
    case DownloadRefusal::emptyList:
        return utf8ToCp936("无下载任务");
    case DownloadRefusal::noFolder:
        return utf8ToCp936("请先填写保存文件夹。");
    case DownloadRefusal::relativeFolder:
        // A relative folder would depend on where the program was started from.
        return utf8ToCp936("保存文件夹必须是以 / 开头的完整路径：") + folder;
    case DownloadRefusal::folderCannotBeMade:
        return utf8ToCp936("无法创建保存文件夹：") + folder;
    case DownloadRefusal::folderNotWritable:
        return utf8ToCp936("无法写入保存文件夹：") + folder;
    case DownloadRefusal::folderTooLong:
        return utf8ToCp936("保存路径过长");
    }
    // Reached only for a value outside the enumerators, which gives an empty message.
    return {};
}

std::string refusalCaption() {
    return utf8ToCp936("信息：");
}

int percentDone(std::int64_t completed, std::int64_t total) {
    // An unknown or zero total, and nothing done yet, both give 0.
    if (total <= 0 || completed <= 0)
        return 0;
    if (completed >= total)
        return 100;
    // Whole percent, rounded down: 100% only once the last byte is there.
    return static_cast<int>(static_cast<long double>(completed) * 100 / total);
}

std::string positionRangeText(int first, int last, int rows) {
    return utf8ToCp936("第 " + std::to_string(first) + "–" + std::to_string(last) + "/" +
                       std::to_string(rows) + " 个");
}

std::string sizeCellText(const DownloadRow& row) {
    // A row whose size is not known yet shows an empty cell, not "0.00MB".
    return row.totalBytes ? sizeText(*row.totalBytes) : std::string();
}

std::string completionCellText(const DownloadRow& row) {
    static const std::string finished = utf8ToCp936("下载完毕");
    static const std::string existing = utf8ToCp936("已存在");
    static const std::string failed = utf8ToCp936("下载失败：");
    switch (row.outcome) {
    case DownloadOutcome::none:
        // A row the engine never handled is empty, unless a full disk stopped it; then it shows
        // the engine's disk-full reason after a "stopped" prefix.
        return row.problem == DownloadProblem::stoppedByFullDisk
                   ? utf8ToCp936("已停止：") + engineFailureReason(DLENGINE_FAILURE_DISK_FULL)
                   : std::string();
    case DownloadOutcome::running:
        // While a fresh address is being fetched, that text replaces the percentage.
        if (row.fetchingAddress)
            return fetchingAddressText();
        // A missing size counts as 0, and percentDone turns it into "0%".
        return std::to_string(percentDone(row.completedBytes, row.totalBytes.value_or(0))) + "%";
    case DownloadOutcome::finished:
        return finished;
    case DownloadOutcome::existing:
        return existing;
    case DownloadOutcome::failed:
        return failed + failureReasonText(row);
    }
    return {};
}

std::string fetchingAddressText() {
    return utf8ToCp936("正在获取新地址");
}

std::string failureReasonText(const DownloadRow& row) {
    switch (row.problem) {
    case DownloadProblem::none:
        return {};
    case DownloadProblem::noAddress:
        return utf8ToCp936("没有视频地址");
    case DownloadProblem::addressTimedOut:
        return utf8ToCp936("获取视频地址超时");
    case DownloadProblem::addressTooLong:
        return utf8ToCp936("视频地址过长");
    case DownloadProblem::taskNotPrepared:
        return utf8ToCp936("无法准备下载任务");
    case DownloadProblem::engine:
        return engineFailureReason(row.failureCode);
    case DownloadProblem::serviceUnreachable:
        // The service, as the row keeps it, is appended unconverted.
        return utf8ToCp936("无法访问课程服务 ") + row.service;
    case DownloadProblem::stoppedByFullDisk:
        // The same reason a full disk gives as an engine failure, so both read alike.
        return engineFailureReason(DLENGINE_FAILURE_DISK_FULL);
    }
    return {};
}

namespace {

// What each failure code of the engine means, for every front end; nothing for none.
std::optional<EngineFailureText> failureTextOf(DlengineFailure code) {
    // One entry a code: the switch has no default, so the compiler names a code of the
    // contract left out here.
    switch (code) {
    case DLENGINE_FAILURE_NONE:
        return std::nullopt;
    case DLENGINE_FAILURE_MISSING_RECORD:
        return EngineFailureText{"missing_task_parameters", "the task's parameters are missing",
                                 "任务参数缺失"};
    case DLENGINE_FAILURE_BAD_ADDRESS:
        return EngineFailureText{"bad_video_address", "the video address is not valid",
                                 "视频地址无效"};
    case DLENGINE_FAILURE_BAD_HEADER:
        return EngineFailureText{"bad_request_headers", "the request headers are not valid",
                                 "请求头无效"};
    case DLENGINE_FAILURE_BAD_FILE_NAME:
        return EngineFailureText{"bad_file_name", "the file name is not valid", "文件名无效"};
    case DLENGINE_FAILURE_BAD_FOLDER:
        return EngineFailureText{"cannot_create_folder", "the save folder cannot be made",
                                 "无法创建保存文件夹"};
    case DLENGINE_FAILURE_ENGINE_UNAVAILABLE:
        return EngineFailureText{"engine_cannot_start", "the download engine cannot start",
                                 "下载引擎无法启动"};
    case DLENGINE_FAILURE_NOT_FOUND:
        return EngineFailureText{"not_found", "the file is not on the server",
                                 "服务器上没有这个文件"};
    case DLENGINE_FAILURE_TIMED_OUT:
        return EngineFailureText{"timed_out", "the connection timed out, also when tried again",
                                 "连接超时，重试后仍失败"};
    case DLENGINE_FAILURE_NETWORK_ERROR:
        return EngineFailureText{"connection_failed",
                                 "the connection failed, also when tried again",
                                 "连接中断，重试后仍失败"};
    case DLENGINE_FAILURE_SERVER_ERROR:
        return EngineFailureText{"server_error", "the server failed, also when tried again",
                                 "服务器出错，重试后仍失败"};
    case DLENGINE_FAILURE_FILE_ERROR:
        return EngineFailureText{"cannot_write_file", "the file cannot be written", "无法写入文件"};
    case DLENGINE_FAILURE_FILE_EXISTS:
        return EngineFailureText{"file_in_use", "another download is writing this file",
                                 "另一个下载正在写入这个文件"};
    case DLENGINE_FAILURE_ANOTHER_WRITER:
        return EngineFailureText{"file_in_use", "another download is writing this file",
                                 "另一个下载正在写入这个文件"};
    case DLENGINE_FAILURE_UNFINISHED_FILE:
        return EngineFailureText{"file_incomplete", "the file is incomplete", "文件不完整"};
    case DLENGINE_FAILURE_FOREIGN_FILE:
        return EngineFailureText{"different_file_exists",
                                 "a file of that name with other content is already there",
                                 "同名文件已存在且内容不同"};
    case DLENGINE_FAILURE_NOT_A_FILE:
        return EngineFailureText{"name_taken", "a folder or link of that name is in the way",
                                 "已有同名的文件夹或链接，无法保存"};
    case DLENGINE_FAILURE_OTHER_ERROR:
        return EngineFailureText{"unknown_error", "the download failed for an unknown reason",
                                 "下载出错，原因不明"};
    case DLENGINE_FAILURE_DISK_FULL:
        return EngineFailureText{"disk_full", "the disk is full", "磁盘空间不足"};
    case DLENGINE_FAILURE_PROXY_UNREACHABLE:
        return EngineFailureText{"proxy_unreachable", "the proxy cannot be reached",
                                 "无法连接代理"};
    case DLENGINE_FAILURE_PROXY_REFUSED:
        return EngineFailureText{"proxy_refused", "the proxy refused the user or password",
                                 "代理拒绝了用户名或密码"};
    case DLENGINE_FAILURE_ADDRESS_REFUSED:
        return EngineFailureText{"address_refused",
                                 "the server refused the video address (it has expired)",
                                 "视频地址已失效（服务器拒绝访问）"};
    }
    // Reached when an integer cast to DlengineFailure is none of its enumerators;
    // engineFailureReason then shows the unknown-code text.
    return std::nullopt;
}

} // namespace

std::optional<EngineFailureText> engineFailureText(int failureCode) {
    return failureTextOf(static_cast<DlengineFailure>(failureCode));
}

std::string engineFailureReason(int failureCode) {
    if (const auto text = engineFailureText(failureCode))
        return utf8ToCp936(text->chinese);
    // The code's number stays in the text, so a code with no entry can still be told apart.
    return utf8ToCp936("未知错误（代码 " + std::to_string(failureCode) + "）");
}
