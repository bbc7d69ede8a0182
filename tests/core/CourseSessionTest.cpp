// The course session on its own: runs that supersede each other, rows addressed by
// identity, and events that reach every observer in the order of the changes.

#include "core/CourseSession.h"
#include "contract/dlengine.h"
#include "core/AddressCodec.h"
#include "tests/support/SessionRecorder.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<CourseSession::ListedLesson> lessons(int count) {
    std::vector<CourseSession::ListedLesson> listed;
    for (int i = 1; i <= count; ++i)
        listed.push_back({"lesson " + std::to_string(i), std::to_string(100 + i)});
    return listed;
}

TEST(CourseSession, ASupersededRunChangesNothing) {
    CourseSession session;
    const ParseRunId first = session.beginParse();
    ASSERT_TRUE(session.listLessons(first, lessons(2)));
    const RowId row = session.lessons()[0].id;

    const ParseRunId second = session.beginParse();
    EXPECT_FALSE(session.isCurrentParse(first));
    EXPECT_FALSE(session.setParseStatus(first, "old"));
    EXPECT_FALSE(session.setCourseId(first, "old"));
    EXPECT_FALSE(session.resolveAddress(first, row, "addr", ".mp4"));
    EXPECT_FALSE(session.clearLessons(first));
    EXPECT_FALSE(session.listLessons(first, lessons(1)));
    EXPECT_FALSE(session.endParse(first, true));
    EXPECT_EQ(session.lessons().size(), 2u);
    EXPECT_EQ(session.lessons()[0].address, "");
    EXPECT_NE(session.status(), "old");
    EXPECT_FALSE(session.resultButtons().addAll);

    EXPECT_TRUE(session.resolveAddress(second, row, "addr", ".mp4"));
    EXPECT_EQ(session.lessons()[0].address, "addr");
}

TEST(CourseSession, AnAddressGoesOnlyToItsLessonsRow) {
    CourseSession session;
    const ParseRunId run = session.beginParse();
    const std::vector<RowId> ids = *session.listLessons(run, lessons(3));
    session.addLessonToDownloads(ids[0]);
    // The user deletes the first lesson's row while its address is on the way: the
    // rows below move up, and none of them may take that address.
    ASSERT_TRUE(session.resolveAddress(run, ids[0], failureMarker(), ""));
    session.deleteFailedLessons();
    EXPECT_FALSE(session.resolveAddress(run, ids[0], "late", ".mp4"));
    EXPECT_TRUE(session.resolveAddress(run, ids[2], "third", ".flv"));

    const std::vector<LessonRow> rows = session.lessons();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].lessonId, "102");
    EXPECT_EQ(rows[0].address, "");
    EXPECT_EQ(rows[1].address, "third");
    EXPECT_EQ(rows[1].extension, ".flv");
}

TEST(CourseSession, TheSummaryCountsTheRowsAndEnablesTheButtonsOnlyWithRows) {
    CourseSession session;
    ParseRunId run = session.beginParse();
    session.listLessons(run, lessons(3));
    ASSERT_TRUE(session.endParse(run, true));
    EXPECT_EQ(cp936ToUtf8(session.status()),
              "解析完成共解析到： 3 个文件。双击可以单个加入下载列表");
    EXPECT_TRUE(session.resultButtons().addAll);
    EXPECT_TRUE(session.resultButtons().deleteFailed);

    session.addAllLessonsToDownloads();
    session.deleteFailedLessons();
    run = session.beginParse();
    session.clearLessons(run);
    ASSERT_TRUE(session.endParse(run, true));
    EXPECT_EQ(cp936ToUtf8(session.status()),
              "解析完成共解析到： 0 个文件。双击可以单个加入下载列表");
    EXPECT_FALSE(session.resultButtons().addAll);
    EXPECT_FALSE(session.resultButtons().deleteFailed);

    run = session.beginParse();
    ASSERT_TRUE(session.endParse(run, false, "failed"));
    EXPECT_EQ(session.status(), "failed");
}

TEST(CourseSession, LessonsThatShareATitleAreNumberedInTheirCourse) {
    CourseSession session;
    const ParseRunId run = session.beginParse();
    session.listLessons(run, {{"A", "1"}, {"B", "2"}, {"A", "3"}, {"A", "4"}});
    const std::vector<LessonRow> rows = session.lessons();
    EXPECT_EQ(rows[0].titleCopy, 1);
    EXPECT_EQ(rows[1].titleCopy, 1);
    EXPECT_EQ(rows[2].titleCopy, 2);
    EXPECT_EQ(rows[3].titleCopy, 3);
    session.addLessonToDownloads(rows[3].id);
    EXPECT_EQ(session.downloads()[0].titleCopy, 3);
}

TEST(CourseSession, ADownloadRowKeepsTheExtensionOfItsLesson) {
    CourseSession session;
    const ParseRunId run = session.beginParse();
    const std::vector<RowId> ids = *session.listLessons(run, lessons(2));
    session.resolveAddress(run, ids[0], "a", ".flv");
    session.resolveAddress(run, ids[1], "b", ".mp4");
    session.addAllLessonsToDownloads();
    const std::vector<DownloadRow> rows = session.downloads();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].extension, ".flv");
    EXPECT_EQ(rows[1].extension, ".mp4");
    EXPECT_EQ(rows[1].number, 2);
}

// Download rows as the list commands leave them (in place of any before), with the
// outcomes given.
std::vector<RowId> downloadsWith(CourseSession& session,
                                 const std::vector<DownloadOutcome>& outcomes) {
    const ParseRunId run = session.beginParse();
    session.clearLessons(run);
    session.listLessons(run, lessons(static_cast<int>(outcomes.size())));
    session.addAllLessonsToDownloads();
    const std::vector<RowId> ids = session.downloadIds();
    EXPECT_EQ(ids.size(), outcomes.size());
    for (std::size_t i = 0; i < std::min(ids.size(), outcomes.size()); ++i) {
        session.updateDownload(ids[i], [&](DownloadRow& row) {
            row.outcome = outcomes[i];
            if (row.outcome == DownloadOutcome::failed) {
                row.problem = DownloadProblem::engine;
                row.failureCode = DLENGINE_FAILURE_FOREIGN_FILE;
            }
        });
    }
    return ids;
}

std::vector<int> numbersOf(const std::vector<DownloadRow>& rows) {
    std::vector<int> numbers;
    for (const DownloadRow& row : rows)
        numbers.push_back(row.number);
    return numbers;
}

TEST(CourseSession, RemovingDownloadsKeepsTheRunningRowAndNumbersTheRestAgain) {
    using enum DownloadOutcome;
    CourseSession session;
    const std::vector<RowId> ids =
        downloadsWith(session, {finished, failed, running, none, existing});
    session.setCurrentRow(2); // the running row
    auto recorder = SessionRecorder::attach(session);
    const std::uint64_t reshapes = session.downloadListShape().reshapes;

    EXPECT_EQ(session.removeDownloads({ids[0], ids[2], ids[3], 999}), 2);
    const std::vector<DownloadRow> rows = session.downloads();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, ids[1]);
    EXPECT_EQ(rows[1].id, ids[2]);
    EXPECT_EQ(rows[2].id, ids[4]);
    EXPECT_EQ(numbersOf(rows), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(session.currentRow(), 1); // still the running row
    // The rows are looked up by id where they stand now; the list has a new shape.
    EXPECT_EQ(session.downloadPlace(ids[4]), 2u);
    EXPECT_EQ(session.downloadPlace(ids[3]), std::nullopt);
    EXPECT_EQ(session.download(ids[1])->number, 1);
    EXPECT_EQ(session.downloadListShape(), (DownloadListShape{reshapes + 1, 3}));
    session.settle();
    const auto removed = recorder->eventsOf<sessionEvent::DownloadRowsRemoved>();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].rows, (std::vector<RowId>{ids[0], ids[3]}));

    // The numbers go on from the rows left; the running row alone is never taken out.
    session.addLessonToDownloads(session.lessons()[0].id);
    EXPECT_EQ(session.downloads().back().number, 4);
    EXPECT_EQ(session.downloadPlace(*session.lastDownloadId()), 3u);
    EXPECT_EQ(session.removeDownloads({ids[2]}), 0);
    // Rows appended, or none taken out, keep the shape's reshapes: a plan of the list
    // only grows by the rows from its end on.
    EXPECT_EQ(session.downloadListShape(), (DownloadListShape{reshapes + 1, 4}));
    EXPECT_EQ(session.downloadsFrom(3).rows.size(), 1u);
    EXPECT_TRUE(session.downloadsFrom(4).rows.empty());
    session.settle();
    EXPECT_EQ(recorder->eventsOf<sessionEvent::DownloadRowsRemoved>().size(), 1u);
}

TEST(CourseSession, RetryingSetsOnlyFailedRowsBackAndStartsAtTheFirstWhenNothingRuns) {
    using enum DownloadOutcome;
    CourseSession session;
    std::vector<RowId> ids = downloadsWith(session, {finished, failed, failed, none});
    session.setCurrentRow(4); // a pass has ended

    EXPECT_EQ(session.retryFailedDownloads({ids[0], ids[2], ids[3]}), 1);
    std::vector<DownloadRow> rows = session.downloads();
    EXPECT_EQ(rows[0].outcome, finished);
    EXPECT_EQ(rows[1].outcome, failed);
    EXPECT_EQ(rows[1].failureCode, DLENGINE_FAILURE_FOREIGN_FILE);
    EXPECT_EQ(rows[2].outcome, none);
    EXPECT_EQ(rows[2].failureCode, 0);
    EXPECT_EQ(rows[2].problem, DownloadProblem::none);
    EXPECT_EQ(session.currentRow(), 2);

    // While a row runs the pass goes on where it is; the row set back is taken when the
    // pass reaches it.
    ids = downloadsWith(session, {failed, running, failed});
    session.setCurrentRow(1);
    EXPECT_EQ(session.retryFailedDownloads({ids[0], ids[2]}), 2);
    EXPECT_EQ(session.currentRow(), 1);
    EXPECT_EQ(session.retryFailedDownloads({ids[0]}), 0);
}

TEST(CourseSession, KeepsTheFileNamingItIsGiven) {
    CourseSession session;
    EXPECT_EQ(session.fileNaming(), FileNaming{});
    session.setFileNaming({true, false});
    EXPECT_EQ(session.snapshot().fileNaming, (FileNaming{true, false}));
}

// Writers on several threads, observers that read the session while they are told or
// take each delivery whole: every observer sees every event once, all in one order, each
// writer's in the order it made them, never a session older than the event, and always
// on the event thread.
TEST(CourseSession, EveryObserverSeesEveryChangeInOneOrderOnTheEventThread) {
    struct Reader final : SessionObserver {
        explicit Reader(CourseSession& observed) : session(observed) {}
        void sessionChanged(const SessionEvent& event) override {
            if (const auto* status = std::get_if<sessionEvent::StatusChanged>(&event)) {
                seen.push_back(status->text);
                countsAtDelivery.push_back(session.changeCount());
                onEventThread = onEventThread && session.loop().inLoopThread();
            }
        }
        CourseSession& session;
        std::vector<std::string> seen;
        std::vector<std::uint64_t> countsAtDelivery;
        bool onEventThread = true;
    };
    // Takes each delivery whole, as an observer that hands events to another thread does.
    struct WholeDeliveryReader final : SessionObserver {
        void sessionChanged(const SessionEvent&) override { ADD_FAILURE() << "told one by one"; }
        void sessionChangedAll(const std::deque<SessionEvent>& events) override {
            for (const SessionEvent& event : events) {
                if (const auto* status = std::get_if<sessionEvent::StatusChanged>(&event))
                    seen.push_back(status->text);
            }
        }
        std::vector<std::string> seen;
    };
    CourseSession session;
    auto first = std::make_shared<Reader>(session);
    auto second = std::make_shared<Reader>(session);
    auto whole = std::make_shared<WholeDeliveryReader>();
    session.addObserver(first);
    session.addObserver(whole);
    session.addObserver(second);

    constexpr int writers = 4;
    constexpr int changes = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&session, w] {
            for (int i = 0; i < changes; ++i)
                session.setStatus(std::to_string(w) + ":" + std::to_string(i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    session.settle();

    ASSERT_EQ(first->seen.size(), static_cast<std::size_t>(writers * changes));
    EXPECT_TRUE(first->onEventThread);
    EXPECT_EQ(first->seen, second->seen);
    EXPECT_EQ(first->seen, whole->seen);
    std::vector<int> next(writers, 0);
    for (const std::string& text : first->seen) {
        const int writer = std::stoi(text.substr(0, text.find(':')));
        EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)),
                  next[static_cast<std::size_t>(writer)]++);
    }
    for (std::size_t i = 0; i < first->countsAtDelivery.size(); ++i)
        EXPECT_GE(first->countsAtDelivery[i], i + 1);
}

// An observer may call back into the session while it is told: what it changes is told
// after the event it was told, to every observer.
TEST(CourseSession, AnObserverMayChangeTheSessionWhileItIsTold) {
    struct Echo final : SessionObserver {
        explicit Echo(CourseSession& observed) : session(observed) {}
        void sessionChanged(const SessionEvent& event) override {
            const auto* status = std::get_if<sessionEvent::StatusChanged>(&event);
            if (status && status->text == "ping")
                session.setStatus("pong");
        }
        CourseSession& session;
    };
    CourseSession session;
    auto echo = std::make_shared<Echo>(session);
    session.addObserver(echo);
    auto recorder = SessionRecorder::attach(session);
    session.setStatus("ping");
    ASSERT_TRUE(recorder->waitUntil(
        [&] { return recorder->eventsOf<sessionEvent::StatusChanged>().size() == 2; }));
    const auto seen = recorder->eventsOf<sessionEvent::StatusChanged>();
    EXPECT_EQ(seen[0].text, "ping");
    EXPECT_EQ(seen[1].text, "pong");
    EXPECT_EQ(session.status(), "pong");
}

TEST(CourseSession, AnObserverLetGoIsToldNoMore) {
    CourseSession session;
    auto recorder = SessionRecorder::attach(session);
    session.setStatus("one");
    std::weak_ptr<SessionRecorder> watched = recorder;
    recorder.reset();
    session.setStatus("two");
    EXPECT_TRUE(watched.expired());

    // Let go on another thread while changes are being delivered.
    auto busy = SessionRecorder::attach(session);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop)
            session.setStatus("x");
    });
    while (busy->events().size() < 100)
        std::this_thread::yield();
    busy.reset();
    stop = true;
    writer.join();
}

} // namespace
