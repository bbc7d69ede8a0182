#include "download/EngineLoader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#ifndef COURSEDL_ENGINE_DIR_FROM_PROGRAM
#error "COURSEDL_ENGINE_DIR_FROM_PROGRAM: the installed engine's folder seen from the programs'"
#endif

namespace dlengine {
namespace {

// The operations' types are those of the engine's own declarations.
struct Engine {
    decltype(&::XL_Init) init = nullptr;
    decltype(&::XL_UnInit) unInit = nullptr;
    decltype(&::XL_CreateTask) createTask = nullptr;
    decltype(&::XL_StartTask) startTask = nullptr;
    decltype(&::XL_StopTask) stopTask = nullptr;
    decltype(&::XL_QueryTaskInfoEx) queryTaskInfoEx = nullptr;
    // Optional: an engine may have none.
    decltype(&::dlengineTellChanges) tellChanges = nullptr;
    decltype(&::dlengineSetRetryPolicy) setRetryPolicy = nullptr;
    decltype(&::dlengineSetTaskProxy) setTaskProxy = nullptr;
    decltype(&::dlengineSetSpeedLimit) setSpeedLimit = nullptr;
    decltype(&::dlengineFollowTask) followTask = nullptr;
};

std::string& libraryName() {
    static std::string name = "libdlengine.so";
    return name;
}

[[noreturn]] void giveUp(const char* what, const std::string& name, const char* detail) {
    std::fprintf(stderr, "%s %s: %s\n", what, name.c_str(), detail != nullptr ? detail : "");
    std::fflush(stderr);
    // Nothing can be downloaded without the engine; end at once rather than run the
    // destructors of a window that is in the middle of an event.
    std::_Exit(EXIT_FAILURE);
}

template <typename Function> void lookUp(void* library, const char* operation, Function& into) {
    dlerror();
    void* symbol = dlsym(library, operation);
    if (symbol == nullptr) {
        giveUp("download engine operation not found:", operation, dlerror());
    }
    into = reinterpret_cast<Function>(symbol);
}

// Null when the library has no such export.
template <typename Function>
void lookUpOptional(void* library, const char* operation, Function& into) {
    into = reinterpret_cast<Function>(dlsym(library, operation));
}

// A bare name is looked for by full path in the program's folder (the build tree, where
// everything lies together), then in the installed engine's folder, which lies at the same
// place relative to every program; then by the usual search. The program's own run path
// names that folder too, but dlopen applies it only when the program is the caller, not
// when a wrapper is (a sanitizer's interceptor). A library that is there but cannot be
// loaded is reported with its own error, not as one that is missing. Ends the program
// when no library can be loaded.
void* openLibrary(const std::string& name) {
    std::string firstError;
    if (name.find('/') == std::string::npos) {
        std::error_code failed;
        const std::filesystem::path program =
            std::filesystem::read_symlink("/proc/self/exe", failed);
        if (!failed) {
            const std::filesystem::path folder = program.parent_path();
            for (const std::filesystem::path& candidate :
                 {folder / name, folder / COURSEDL_ENGINE_DIR_FROM_PROGRAM / name}) {
                if (void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                    return library;
                }
                if (firstError.empty() && std::filesystem::exists(candidate, failed)) {
                    const char* error = dlerror();
                    firstError = error != nullptr ? error : candidate.string();
                }
            }
        }
    }
    if (void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        return library;
    }
    if (firstError.empty()) {
        const char* error = dlerror();
        firstError = error != nullptr ? error : "";
    }
    giveUp("download engine library cannot be loaded:", name, firstError.c_str());
}

// Opens the library and looks up all six operations at the first call, so a broken
// engine is reported at start-up, not in the middle of a download.
const Engine& engine() {
    static Engine loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string& name = libraryName();
        void* library = openLibrary(name);
        lookUp(library, "XL_Init", loaded.init);
        lookUp(library, "XL_UnInit", loaded.unInit);
        lookUp(library, "XL_CreateTask", loaded.createTask);
        lookUp(library, "XL_StartTask", loaded.startTask);
        lookUp(library, "XL_StopTask", loaded.stopTask);
        lookUp(library, "XL_QueryTaskInfoEx", loaded.queryTaskInfoEx);
        lookUpOptional(library, "dlengineTellChanges", loaded.tellChanges);
        lookUpOptional(library, "dlengineSetRetryPolicy", loaded.setRetryPolicy);
        lookUpOptional(library, "dlengineSetTaskProxy", loaded.setTaskProxy);
        lookUpOptional(library, "dlengineSetSpeedLimit", loaded.setSpeedLimit);
        lookUpOptional(library, "dlengineFollowTask", loaded.followTask);
    });
    return loaded;
}

} // namespace

std::int32_t XL_Init() {
    return engine().init();
}
std::int32_t XL_UnInit() {
    return engine().unInit();
}
std::int32_t XL_CreateTask(void* taskParam) {
    return engine().createTask(taskParam);
}
std::int32_t XL_StartTask(std::int32_t handle) {
    return engine().startTask(handle);
}
std::int32_t XL_StopTask(std::int32_t handle) {
    return engine().stopTask(handle);
}
std::int32_t XL_QueryTaskInfoEx(std::int32_t handle, void* taskInfo) {
    return engine().queryTaskInfoEx(handle, taskInfo);
}

bool tellChanges(DlengineChangeCallback callback, void* context) {
    const Engine& loaded = engine();
    if (!loaded.tellChanges)
        return false;
    loaded.tellChanges(callback, context);
    return true;
}

bool setSpeedLimit(std::int64_t bytesPerSecond) {
    const Engine& loaded = engine();
    return loaded.setSpeedLimit && loaded.setSpeedLimit(bytesPerSecond) != 0;
}

std::optional<std::int32_t> followTask(std::int32_t current, std::int32_t next) {
    const Engine& loaded = engine();
    if (!loaded.followTask)
        return std::nullopt;
    return loaded.followTask(current, next);
}

bool setRetryPolicy(std::int32_t maxTries, std::int32_t retryWaitSeconds,
                    std::int32_t timeoutSeconds) {
    const Engine& loaded = engine();
    if (!loaded.setRetryPolicy)
        return false;
    loaded.setRetryPolicy(maxTries, retryWaitSeconds, timeoutSeconds);
    return true;
}

bool setTaskProxy(std::int32_t handle, const std::string& proxyUrl) {
    const Engine& loaded = engine();
    return loaded.setTaskProxy != nullptr && loaded.setTaskProxy(handle, proxyUrl.c_str()) != 0;
}

void setLibraryName(std::string name) {
    libraryName() = std::move(name);
}

} // namespace dlengine
