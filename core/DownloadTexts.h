#pragma once
// The texts the download list and the download page show (code page 936), made from
// the session's typed values, so that every front end shows the same.

#include "core/SessionTypes.h"

#include <cstdint>
#include <optional>
#include <string>

// The size column's text: bytes in GB from 1073741824 bytes on, otherwise in MB, with
// two decimals rounded half away from zero ("0.00MB", "1.50MB", "1.00GB").
std::string sizeText(std::int64_t bytes);
// The speed line: "当前速度：256KB    可用资源数：3/5". The speed is whole MB per second
// from 1048576 bytes per second on, otherwise whole KB per second.
std::string speedText(std::int32_t bytesPerSecond, std::int32_t available, std::int32_t total);
// Which row of how many is running: "第 3/60 个".
std::string positionText(int row, int rows);
// Which rows of how many are running: "第 3–5/60 个".
std::string positionRangeText(int first, int last, int rows);
// "下载结束：完成 4 个，已存在 0 个，失败 1 个"; after a full disk the summary says so
// first.
std::string passSummaryText(const PassSummary& summary);

// The state label: "下载中", "已暂停", "保存路径过长", ...
std::string stateText(DownloadState state);
// The speed line: the summary after a pass; else the speed figures (none while paused)
// and the running row's position, four blanks apart.
std::string speedLineText(const DownloadStatus& status);
// The message shown when "下载" starts nothing ("无下载任务", "无法创建保存文件夹：…").
std::string refusalText(DownloadRefusal reason, const std::string& folder);
// The caption of that message: "信息：".
std::string refusalCaption();

// Whole percent of a download, 0..100; 0 while the size is unknown.
int percentDone(std::int64_t completed, std::int64_t total);
// Column 2: the size once known, else empty.
std::string sizeCellText(const DownloadRow& row);
// Column 4: "" before the row is handled, its percentage ("37%") while it downloads,
// "正在获取新地址" while it waits for a fresh address, "下载完毕", "已存在", or "下载失败："
// and the reason; "已停止：磁盘空间不足" for a row stopped beside one that filled the disk.
std::string completionCellText(const DownloadRow& row);
// "正在获取新地址": the server refused the row's address and a fresh one is asked for.
std::string fetchingAddressText();

// Why a failed row failed, in words a user understands ("服务器上没有这个文件").
std::string failureReasonText(const DownloadRow& row);
// A short reason a user understands for the engine's failure code.
std::string engineFailureReason(int failureCode);

// What a failure code of the engine means, in one place for every front end: a stable
// reason code for programs ("disk_full"), the reason in English and in Chinese (UTF-8).
// A new code of the engine needs its entry here and nowhere else.
struct EngineFailureText {
    const char* reasonCode;
    const char* english;
    const char* chinese;
};
// Nothing for "no failure" and for a code the engine does not give.
std::optional<EngineFailureText> engineFailureText(int failureCode);
