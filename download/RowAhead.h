#pragma once
// The rows of a pass as the engine has them: a row in a slot, the launch that hands the
// next rows to the engine, and the row prepared ahead. While every slot runs, the row
// after them has its task made but not started, so that the next file does not wait for
// the word of the last one's end to cross two threads; with one slot the engine may even
// start it itself the moment the running task ends (DownloadEngine::follow). A prepared
// row is worth keeping only while it is still the next one: the list up to it, the naming
// and the save folder as they were.

#include "core/CourseSession.h"
#include "core/DownloadEngine.h"
#include "download/AddressQuestions.h"
#include "download/DownloadPlan.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A row handed to the engine.
struct PassSlot {
    RowId row = 0;
    TaskHandle task = 0;
    RowFile file;
    std::optional<RowFile> ownFileInstead;
    bool halted = false; // the engine paused it by itself
    TaskFigures figures; // as the clock last took them
    std::string address; // the video address the task fetches
    // The server refused the row's address: no task runs until the fresh address comes
    // (task is 0). `question` names the request for it; 0 once the answer no longer
    // counts (the tasks were stopped).
    bool fetchingAddress = false;
    std::uint64_t question = 0;
    RefusalCount refusals{};
};

// The next row handed to the engine, and the rows passed over on the way to it.
struct RowLaunch {
    std::vector<std::pair<RowId, DownloadProblem>> passedOver;
    std::optional<PassSlot> started;
    std::size_t index = 0; // of `started` in the list
    // The next row's file is being written by a running row: it waits for it.
    bool waits = false;
};

class RowAhead {
public:
    // Keeps `launch`, its task made and not started, as the row after the running ones,
    // with what it was worked out from: the plan's naming and the save folder.
    // `followed`: the engine was asked to start it when the one running task ends.
    void hold(RowLaunch launch, const DownloadPlan& plan, std::string saveFolder, bool followed);
    bool followed() const { return held_ && held_->followed; }
    // Whether a row is held that is still the next one from list index `next` on.
    bool holdsNext(const CourseSession& session, std::size_t next) const;
    // The held launch when it is still the next one, started now unless the engine
    // started it already. Otherwise nothing, and a task the engine started is stopped
    // (its file stays as a partial for a later task of its row).
    std::optional<RowLaunch> take(DownloadEngine& engine, const CourseSession& session,
                                  std::size_t next);
    // Lets the held row go; a task the engine started for it meanwhile is stopped.
    void withdraw(DownloadEngine& engine);
    // The list, the naming or the folder changed: a held row that no longer fits goes.
    void listChanged(DownloadEngine& engine, const CourseSession& session);

private:
    struct Held {
        RowLaunch launch;
        FileNaming naming;
        std::string saveFolder;
        bool followed = false;
    };
    static bool fits(const Held& held, const CourseSession& session);

    std::optional<Held> held_;
};
