#pragma once
// The texts the download list and the download page show (code page 936), made from
// the session's typed values, so that every front end shows the same.

#include "core/SessionTypes.h"

#include <cstdint>
#include <string>

// The size column's text: bytes in GB from 1073741824 bytes on, otherwise in MB, with
// two decimals rounded half away from zero ("0.00MB", "1.50MB", "1.00GB").
std::string sizeText(std::int64_t bytes);
// The speed line: "当前速度：256KB    可用资源数：3/5". The speed is whole MB per second
// from 1048576 bytes per second on, otherwise whole KB per second.
std::string speedText(std::int32_t bytesPerSecond, std::int32_t available, std::int32_t total);
// Which row of how many is running: "第 3/60 个".
std::string positionText(int row, int rows);
// "下载结束：完成 4 个，已存在 0 个，失败 1 个".
std::string passSummaryText(const DownloadCounts& counts);

// Whole percent of a download, 0..100; 0 while the size is unknown.
int percentDone(std::int64_t completed, std::int64_t total);
// Column 2: the size once known, else empty.
std::string sizeCellText(const DownloadRow& row);
// Column 4: "" before the row is handled, its percentage ("37%") while it downloads,
// "下载完毕", "已存在", or "下载失败：" and the reason.
std::string completionCellText(const DownloadRow& row);

// A short reason a user understands for the engine's failure code.
std::string engineFailureReason(int failureCode);
// The reasons of rows that fail before the engine sees them: no usable address, an
// address too long for the engine's record, records that could not be laid out.
std::string noAddressReason();
// A lesson whose video information call got no answer in time, also when asked again.
std::string addressTimedOutReason();
std::string addressTooLongReason();
std::string taskNotPreparedReason();
