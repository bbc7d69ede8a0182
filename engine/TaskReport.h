#pragma once
// The figures written into a task information record, and how they follow from what the
// engine knows of a task.

#include "engine/TaskFacts.h"

#include <cstdint>
#include <string>

struct TaskReport {
    DlengineState state = DLENGINE_STATE_PAUSED;
    DlengineFailure failureCode = DLENGINE_FAILURE_NONE;
    std::string fileName; // UTF-8
    std::int64_t totalSize = 0;
    std::int64_t downloadedBytes = 0;
    float progress = 0.0f; // 0.0 to 1.0
    std::int32_t totalSources = 0;
    std::int32_t activeSources = 0;
    std::int64_t originBytes = 0;
    std::int32_t speed = 0;
    bool originInUse = false;
    // "创建文件": 1 once the engine has created or written the task's file, in this process
    // or an earlier one; 0 while it has not. With state 4 it tells the two ways a task
    // finishes apart: 1, the engine wrote the file; 0, the engine wrote nothing because a
    // file of that name and of the server's length was already in the folder (for the
    // program to show "已存在"). Such a file is never opened for writing.
    std::int32_t fileCreated = 0;
};

// `wantRunning`: the caller's last word (XL_StartTask true, XL_StopTask false).
// `factsCurrent`: the engine thread has carried out every command given so far, so the
// facts are not older than the caller's last word.
TaskReport reportFor(const TaskFacts& facts, bool wantRunning, bool factsCurrent);

// Writes the report's fields into the 1429-byte information record at `record`; the
// reserved fields are left as they are.
void writeTaskReport(void* record, const TaskReport& report);
