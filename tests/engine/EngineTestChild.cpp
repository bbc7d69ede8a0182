// engine_test_child URL FOLDER NAME: fetches one file through the engine library, as the
// program does, and ends when it is finished (0) or has failed (1). Tests run it in a
// process of its own in order to kill it in the middle of a file.

#include "contract/dlengine.h"
#include "download/EngineLoader.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: engine_test_child URL FOLDER NAME\n", stderr);
        return 2;
    }
    if (dlengine::XL_Init() != 1)
        return 1;
    TaskParamRecord param;
    TaskInfoRecord info;
    param.defineFields(argv[1], {}, {}, argv[3], argv[2], false, true, true);
    info.defineFields();
    const std::int32_t handle = dlengine::XL_CreateTask(param.baseAddress());
    dlengine::XL_StartTask(handle);
    for (;;) {
        if (dlengine::XL_QueryTaskInfoEx(handle, info.baseAddress()) != 0 &&
            (info.state() == DLENGINE_STATE_FINISHED || info.state() == DLENGINE_STATE_FAILED))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool finished = info.state() == DLENGINE_STATE_FINISHED;
    dlengine::XL_UnInit();
    return finished ? 0 : 1;
}
