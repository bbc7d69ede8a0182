#include "download/RowAhead.h"

#include <algorithm>

void RowAhead::hold(RowLaunch launch, const DownloadPlan& plan, std::string saveFolder,
                    bool followed) {
    Held held;
    held.rowsUpTo.assign(plan.rows().begin(),
                         plan.rows().begin() + static_cast<std::ptrdiff_t>(launch.index) + 1);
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
bool RowAhead::fits(const Held& held, const CourseSession& session) {
    const std::vector<RowId> ids = session.downloadIds();
    if (ids.size() < held.rowsUpTo.size() ||
        !std::equal(held.rowsUpTo.begin(), held.rowsUpTo.end(), ids.begin()))
        return false;
    const std::optional<DownloadRow> row = session.download(held.rowsUpTo.back());
    return row && !isDone(*row) && row->outcome != DownloadOutcome::running &&
           session.fileNaming() == held.naming && session.saveFolder() == held.saveFolder;
}
