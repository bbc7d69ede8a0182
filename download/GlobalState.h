#pragma once
// The download controller's state that lives from start-up to exit: the engine task
// being watched and the two engine records it is described and reported in.

#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"

#include <cstdint>
#include <memory>
#include <string>

struct GlobalState final {
    std::int32_t currentTaskHandle = 0;
    std::unique_ptr<TaskInfoRecord> taskInfo;
    std::unique_ptr<TaskParamRecord> taskParam;
    // The download controller's scratch texts of the last started task.
    std::string decodedAddress;
    std::string fileName;
    std::string saveFolder;
};
