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

using NoArgument = std::int32_t (*)();
using Address = std::int32_t (*)(void*);
using Handle = std::int32_t (*)(std::int32_t);
using HandleAddress = std::int32_t (*)(std::int32_t, void*);
using TellChanges = void (*)(ChangeCallback, void*);
using SetTaskProxy = std::int32_t (*)(std::int32_t, const char*);

struct Engine {
    NoArgument init = nullptr;
    NoArgument unInit = nullptr;
    Address createTask = nullptr;
    Handle startTask = nullptr;
    Handle stopTask = nullptr;
    HandleAddress queryTaskInfoEx = nullptr;
    TellChanges tellChanges = nullptr;   // an engine may have none
    SetTaskProxy setTaskProxy = nullptr; // an engine may have none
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

template <typename Function> Function lookUp(void* library, const char* operation) {
    dlerror();
    void* symbol = dlsym(library, operation);
    if (symbol == nullptr) {
        giveUp("download engine operation not found:", operation, dlerror());
    }
    return reinterpret_cast<Function>(symbol);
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
        loaded.init = lookUp<NoArgument>(library, "XL_Init");
        loaded.unInit = lookUp<NoArgument>(library, "XL_UnInit");
        loaded.createTask = lookUp<Address>(library, "XL_CreateTask");
        loaded.startTask = lookUp<Handle>(library, "XL_StartTask");
        loaded.stopTask = lookUp<Handle>(library, "XL_StopTask");
        loaded.queryTaskInfoEx = lookUp<HandleAddress>(library, "XL_QueryTaskInfoEx");
        loaded.tellChanges = reinterpret_cast<TellChanges>(dlsym(library, "dlengineTellChanges"));
        loaded.setTaskProxy =
            reinterpret_cast<SetTaskProxy>(dlsym(library, "dlengineSetTaskProxy"));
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

bool tellChanges(ChangeCallback callback, void* context) {
    const Engine& loaded = engine();
    if (!loaded.tellChanges)
        return false;
    loaded.tellChanges(callback, context);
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
