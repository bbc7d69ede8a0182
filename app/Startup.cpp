#include "app/Startup.h"

#include "app/MainWindow.h"
#include "core/CourseSession.h"
#include "course/ParseWorkers.h"
#include "download/DownloadController.h"

#include <QApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<GlobalState*> registeredState{nullptr};

void exitRoutine() {
    // Whichever of exit() and quick_exit() ends the process, the routine runs once.
    if (GlobalState* state = registeredState.exchange(nullptr))
        runExitRoutine(*state);
}

} // namespace

std::unique_ptr<GlobalState> createGlobalState() {
    auto state = std::make_unique<GlobalState>();
    state->taskInfo = std::make_unique<TaskInfoRecord>();
    state->taskParam = std::make_unique<TaskParamRecord>();
    return state;
}

void runExitRoutine(GlobalState& state) {
    state.taskInfo.reset();
    state.decodedAddress = std::string();
    state.fileName = std::string();
    state.saveFolder = std::string();
    state.taskParam.reset();
}

void registerExitRoutine(GlobalState& state) {
    static const bool registered = [] {
        std::atexit(exitRoutine);
        std::at_quick_exit(exitRoutine);
        return true;
    }();
    (void)registered;
    registeredState = &state;
}

void runMainWindowUntilClosed(GlobalState& state, const std::string& webHost,
                              const std::function<void(MainWindow&)>& shown) {
    runMainWindowUntilClosed(state, WindowSetup{webHost, {}, {}}, shown);
}

void runMainWindowUntilClosed(GlobalState& state, const WindowSetup& setup,
                              const std::function<void(MainWindow&)>& shown) {
    {
        auto session = std::make_shared<CourseSession>();
        // An address the server refuses is asked for anew from the service of its row.
        DownloadController downloads(session, state,
                                     std::make_shared<ServiceAddressSource>(session));
        MainWindow window(session, downloads, setup);
        window.show();
        if (shown)
            shown(window);
        QApplication::exec();
    }
    // The window and the controller are gone: the engine is uninitialised and nothing of
    // the controller is left on the event thread. Parsing workers may still be inside a network
    // call, though, and a normal exit() would run the destructors of Qt's, curl's and the
    // C++ library's static objects under their feet. quick_exit() ends the process at
    // once, running only the exit routine registered for it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(0);
}
