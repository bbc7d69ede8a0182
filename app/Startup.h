#pragma once
// Start-up and exit of the program around the main window.

#include "download/GlobalState.h"

#include <functional>
#include <memory>
#include <string>

class MainWindow;
struct WindowSetup;

// The download controller's state as start-up creates it: taskInfo first, then
// taskParam, both empty; the handle 0, every text empty.
std::unique_ptr<GlobalState> createGlobalState();

// Releases the global objects in this order: taskInfo, the download controller's three
// texts, taskParam. A second run finds nothing left to release.
void runExitRoutine(GlobalState& state);

// Registers the exit routine for `state`, to run once however the process ends:
// normally, through exit() (the engine loader ends the program so) or quick_exit().
void registerExitRoutine(GlobalState& state);

// Creates the course session, the download controller and the main window, shows it,
// runs the event loop until the window is closed, and ends the process with exit code
// 0 once the window and the controller are gone. `shown`, when given, runs once the
// window is on screen (tests use it to drive the window). Needs a QApplication. Never
// returns.
[[noreturn]] void runMainWindowUntilClosed(GlobalState& state, const WindowSetup& setup,
                                           const std::function<void(MainWindow&)>& shown = {});
// The same with a window on the course service `webHost` that keeps nothing.
[[noreturn]] void runMainWindowUntilClosed(GlobalState& state, const std::string& webHost,
                                           const std::function<void(MainWindow&)>& shown = {});
