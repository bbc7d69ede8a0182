#pragma once
// The six operations of the download engine library. The library is opened by name
// (found beside the program in the build tree, in the engine's folder under the library
// folder once installed) at the first call, and all six operations (and the optional
// change notice) are looked up once, then. If the library cannot be loaded or one of the
// six cannot be found, the program writes which one (and why) to standard error and ends
// with exit code 1: it cannot download anything without them.

#include "contract/dlengine.h"

#include <cstdint>
#include <optional>
#include <string>

namespace dlengine {

std::int32_t XL_Init();
std::int32_t XL_UnInit();
// taskParam: the address of a laid-out TaskParamRecord; returns the task handle.
std::int32_t XL_CreateTask(void* taskParam);
std::int32_t XL_StartTask(std::int32_t handle);
std::int32_t XL_StopTask(std::int32_t handle);
// taskInfo: the address of a laid-out TaskInfoRecord; non-zero when it was filled.
std::int32_t XL_QueryTaskInfoEx(std::int32_t handle, void* taskInfo);

// The optional exports: false when the library has none, and nothing is done.
// dlengineTellChanges: without it the caller must keep asking.
bool tellChanges(DlengineChangeCallback callback, void* context);
// dlengineSetSpeedLimit: the speed of all tasks together (bytes per second, 0: none);
// false also when the library did not take it.
bool setSpeedLimit(std::int64_t bytesPerSecond);
// dlengineFollowTask: has the engine start `next` itself the moment `current` ends; the
// `next` of the wish replaced when the engine started it, else 0. Nothing without it.
std::optional<std::int32_t> followTask(std::int32_t current, std::int32_t next);
// dlengineSetRetryPolicy: for tests and tools.
bool setRetryPolicy(std::int32_t maxTries, std::int32_t retryWaitSeconds,
                    std::int32_t timeoutSeconds);
// dlengineSetTaskProxy: the proxy of a task created and not yet started,
// "http://[user:password@]host:port" (percent-encoded), or "" for a direct connection;
// also false when the library refuses the proxy.
bool setTaskProxy(std::int32_t handle, const std::string& proxyUrl);

// The library's file name, "libdlengine.so" unless changed here before the first call.
void setLibraryName(std::string name);

} // namespace dlengine
