#pragma once
// Why a lesson failed, as the command line tells it: a stable English code for programs
// (the JSON `reason_code`) and a reason in the run's language. The window shows the same
// reasons in Chinese (core/DownloadTexts); here both languages are needed.

#include "core/SessionTypes.h"

#include <string>

struct FailureReason {
    const char* code; // "no_video_address", "disk_full", ...
    std::string text; // in the run's language
};

// The reason of a failed download row: its problem, or the engine's failure code.
FailureReason failureReasonOf(const DownloadRow& row);
// The reason the engine gives with `failureCode`.
FailureReason engineFailureReasonOf(int failureCode);
// The engine paused the task by itself and will not go on with it.
FailureReason engineHaltedReason();

// Why a parse failed, in the run's language, from the message the parsing worker ended
// the parse with (code page 936, as the window's status line shows it); UTF-8.
std::string parseFailureText(const std::string& message);
