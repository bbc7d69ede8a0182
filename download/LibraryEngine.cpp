#include "download/LibraryEngine.h"

#include "download/EngineLoader.h"
#include "text/Codepage.h"

LibraryEngine::LibraryEngine(GlobalState& state) : state_(state) {
    if (!state_.taskInfo)
        state_.taskInfo = std::make_unique<TaskInfoRecord>();
    if (!state_.taskParam)
        state_.taskParam = std::make_unique<TaskParamRecord>();
    followRecord_.defineFields();
}

LibraryEngine::~LibraryEngine() {
    tellChanges({});
}

void LibraryEngine::start() {
    dlengine::XL_Init();
}

void LibraryEngine::stop() {
    dlengine::XL_UnInit();
}

bool LibraryEngine::holdsFolder(const std::string& folder) const {
    // The task takes the folder with a "/" after it; measured, not converted: the record
    // converts it once, when the task is made.
    return cp936Utf16Length(folder) + 1 <= TaskParamRecord::longestFolderUnits;
}

CreatedTask LibraryEngine::createTask(const TaskOrder& order) {
    // The record would cut a longer address, which names another file.
    if (cp936Utf16Length(order.address) > TaskParamRecord::longestUrlUnits)
        return {std::nullopt, TaskRefusal::addressTooLong};
    std::string folder = order.folder + "/";
    state_.taskParam->defineFields(order.address, {}, {}, order.fileName, folder, false, true,
                                   true);
    state_.taskInfo->defineFields();
    std::uint8_t* param = state_.taskParam->baseAddress();
    if (param == nullptr || state_.taskInfo->baseAddress() == nullptr)
        return {std::nullopt, TaskRefusal::notPrepared};
    state_.decodedAddress = order.address;
    state_.fileName = order.fileName;
    state_.saveFolder = std::move(folder);
    // 0 is no task: the engine is not running (it could not start its transfer session).
    const TaskHandle handle = dlengine::XL_CreateTask(param);
    if (handle == 0)
        return {std::nullopt, TaskRefusal::notPrepared};
    // A task that was meant to go through a proxy and cannot is not started at all:
    // never a run whose downloads go direct while its service calls do not.
    if (!dlengine::setTaskProxy(handle, order.proxy) && !order.proxy.empty())
        return {std::nullopt, TaskRefusal::notPrepared};
    return {handle, TaskRefusal::notPrepared};
}

void LibraryEngine::startTask(TaskHandle task) {
    state_.currentTaskHandle = task;
    dlengine::XL_StartTask(task);
}

void LibraryEngine::stopTask(TaskHandle task) {
    dlengine::XL_StopTask(task);
}

std::optional<TaskFigures> LibraryEngine::queryTask(TaskHandle task) {
    const TaskInfoRecord& info = *state_.taskInfo;
    if (info.baseAddress() == nullptr ||
        dlengine::XL_QueryTaskInfoEx(task, info.baseAddress()) == 0)
        return std::nullopt;
    TaskFigures figures;
    figures.state = engineStateOf(info.state());
    figures.failureCode = info.failureCode();
    figures.totalBytes = info.totalSize();
    figures.completedBytes = info.downloadedBytes();
    figures.bytesPerSecond = info.speed();
    figures.availableSources = info.availableSources();
    figures.totalSources = info.totalSources();
    figures.fileCreated = info.createFile() != 0;
    return figures;
}

bool LibraryEngine::tellChanges(std::function<void(TaskHandle)> changed) {
    if (!changed) {
        // Once this returns, the library calls the old function no more.
        if (telling_)
            dlengine::tellChanges(nullptr, nullptr);
        telling_ = false;
        changed_ = nullptr;
        return true;
    }
    if (telling_)
        dlengine::tellChanges(nullptr, nullptr);
    changed_ = std::move(changed);
    telling_ = dlengine::tellChanges(&LibraryEngine::onChange, this);
    if (!telling_)
        changed_ = nullptr;
    return telling_;
}

TaskHandle LibraryEngine::follow(TaskHandle current, TaskHandle next) {
    // An engine that follows by itself sends the next request before it tells of the end;
    // otherwise the next task is started here, from the change callback.
    if (const auto started = dlengine::followTask(current, next)) {
        if (*started != 0)
            state_.currentTaskHandle = *started;
        return *started;
    }
    std::lock_guard lock(followMutex_);
    const TaskHandle started = follower_.started ? follower_.next : 0;
    if (started != 0)
        state_.currentTaskHandle = started;
    follower_ = {current, next, false};
    return started;
}

bool LibraryEngine::setSpeedLimit(std::int64_t bytesPerSecond) {
    // An engine without the export has no limit: "no limit" is all it can be told.
    return dlengine::setSpeedLimit(bytesPerSecond) || bytesPerSecond == 0;
}

// On the engine's thread, with the caller's wish held still: the engine takes no lock of
// this adapter and calls it back from its own thread only, never from inside an operation.
// The library tells every change of state; the caller hears of ends and pauses only.
void LibraryEngine::onChange(std::int32_t handle, void* context) {
    auto* engine = static_cast<LibraryEngine*>(context);
    std::unique_lock lock(engine->followMutex_);
    TaskInfoRecord& record = engine->followRecord_;
    if (record.baseAddress() == nullptr ||
        dlengine::XL_QueryTaskInfoEx(handle, record.baseAddress()) == 0) {
        lock.unlock();
        engine->changed_(handle); // the caller looks for itself
        return;
    }
    const EngineState state = engineStateOf(record.state());
    engine->startFollowerOf(handle, state, record.failureCode());
    lock.unlock();
    if (isToldState(state))
        engine->changed_(handle);
}

// With followMutex_ held.
void LibraryEngine::startFollowerOf(TaskHandle handle, EngineState state,
                                    std::int32_t failureCode) {
    if (follower_.next == 0 || follower_.started)
        return;
    // Nothing starts beside a file the disk cut.
    if (state == EngineState::failed && failureCode == DLENGINE_FAILURE_DISK_FULL) {
        follower_ = Follower{};
        return;
    }
    if (handle != follower_.current && follower_.current != anyTask)
        return;
    if (state != EngineState::finished && state != EngineState::failed)
        return;
    dlengine::XL_StartTask(follower_.next);
    follower_.started = true;
}

EngineState engineStateOf(std::int32_t state) {
    switch (static_cast<DlengineState>(state)) {
    case DLENGINE_STATE_FAILED:
        return EngineState::failed;
    case DLENGINE_STATE_PAUSED:
        return EngineState::paused;
    case DLENGINE_STATE_DOWNLOADING:
        return EngineState::downloading;
    case DLENGINE_STATE_FINISHED:
        return EngineState::finished;
    case DLENGINE_STATE_REQUESTING:
        return EngineState::requesting;
    case DLENGINE_STATE_STOPPING:
        return EngineState::stopping;
    }
    // No default above: the compiler names a state of the engine that has no match here.
    return EngineState::unknown;
}
