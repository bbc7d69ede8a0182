#include "download/RowAhead.h"

#include <utility>

void RowAhead::hold(RowLaunch launch, const DownloadPlan& plan, std::string saveFolder,
                    bool followed) {
    Held held;
    held.naming = plan.naming();
    held.saveFolder = std::move(saveFolder);
    held.followed = followed;
    held.launch = std::move(launch);
    held_ = std::move(held);
}

bool RowAhead::holdsNext(const CourseSession& session, std::size_t next) const {
    return held_ && fits(*held_, session) && next <= held_->launch.index;
}

std::optional<RowLaunch> RowAhead::take(DownloadEngine& engine, const CourseSession& session,
                                        std::size_t next) {
    const TaskHandle startedByEngine = engine.follow(0, 0);
    const bool stillNext = holdsNext(session, next);
    std::optional<Held> held = std::exchange(held_, std::nullopt);
    if (stillNext) {
        if (startedByEngine != held->launch.started->task)
            engine.startTask(held->launch.started->task);
        return std::move(held->launch);
    }
    if (startedByEngine != 0)
        engine.stopTask(startedByEngine);
    return std::nullopt;
}

void RowAhead::withdraw(DownloadEngine& engine) {
    if (const TaskHandle started = engine.follow(0, 0))
        engine.stopTask(started);
    held_.reset();
}

void RowAhead::listChanged(DownloadEngine& engine, const CourseSession& session) {
    if (held_ && !fits(*held_, session))
        withdraw(engine);
}

// Rows added after the held one change nothing; it must not be done or running by now.
// Rows come into the list only at its end and the list is never reordered, so the rows
// before it are the ones it was planned after as long as it stands at its place: a row
// taken out before it moves it up, and a list replaced or emptied has other rows.
bool RowAhead::fits(const Held& held, const CourseSession& session) {
    const RowId heldRow = held.launch.started->row;
    if (session.downloadPlace(heldRow) != held.launch.index)
        return false;
    const std::optional<DownloadRow> row = session.download(heldRow);
    return row && !isDone(*row) && row->outcome != DownloadOutcome::running &&
           session.fileNaming() == held.naming && session.saveFolder() == held.saveFolder;
}
