// The list commands as operations of the course session, without a window: what they do
// to both lists, the status line, the buttons and the row "下载" starts from, and the
// events that tell it.

#include "core/AddressCodec.h"
#include "core/CourseSession.h"
#include "tests/support/SessionRecorder.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class ListCommands : public ::testing::Test {
protected:
    // Lessons as a finished parse leaves them: `cells` are their address cells.
    std::vector<RowId> parse(const std::vector<std::string>& cells,
                             const std::string& courseId = "1455026") {
        const ParseRunId run = session_.beginParse("course.example:8080");
        session_.setCourseId(run, courseId);
        std::vector<CourseSession::ListedLesson> listed;
        for (std::size_t i = 0; i < cells.size(); ++i)
            listed.push_back({"lesson " + std::to_string(i + 1), std::to_string(101 + i)});
        session_.clearLessons(run);
        const std::vector<RowId> ids = *session_.listLessons(run, listed);
        for (std::size_t i = 0; i < ids.size(); ++i)
            session_.resolveAddress(run, ids[i], cells[i], ".mp4");
        session_.endParse(run, true);
        return ids;
    }
    // Each download row as "number title address".
    std::vector<std::string> downloadRows() const {
        std::vector<std::string> rows;
        for (const DownloadRow& row : session_.downloads())
            rows.push_back(std::to_string(row.number) + " " + row.title + " " + row.address);
        return rows;
    }
    std::vector<std::string> lessonTitles() const {
        std::vector<std::string> titles;
        for (const LessonRow& row : session_.lessons())
            titles.push_back(row.title);
        return titles;
    }
    std::string addedText() const { return utf8ToCp936("成功加入下载列表"); }

    CourseSession session_;
    std::shared_ptr<SessionRecorder> recorder_ = SessionRecorder::attach(session_);
};

TEST_F(ListCommands, AddingALessonAppendsANumberedCopyOnceAndStartsFromTheFirstRow) {
    const std::vector<RowId> ids = parse({"addr-1", "addr-2", "addr-3"});
    session_.setCurrentRow(5);
    EXPECT_TRUE(session_.addLessonToDownloads(ids[1]));
    EXPECT_EQ(session_.status(), addedText());
    EXPECT_FALSE(session_.addLessonToDownloads(ids[1])); // in the list already
    EXPECT_EQ(session_.status(), addedText() + utf8ToCp936("（1 个已在列表中）"));
    session_.addLessonToDownloads(std::nullopt); // no selected row: an empty row
    session_.addLessonToDownloads(std::nullopt); // nothing to tell it from the first
    EXPECT_EQ(downloadRows(), (std::vector<std::string>{"1 lesson 2 addr-2", "2  ", "3  "}));
    EXPECT_EQ(session_.status(), addedText());
    EXPECT_EQ(session_.currentRow(), 0);
    EXPECT_EQ(session_.lessons().size(), 3u); // copies: the results stay
    session_.settle();
    const auto moved = recorder_->eventsOf<sessionEvent::CurrentRowChanged>();
    ASSERT_EQ(moved.size(), 2u); // to 5, then back to 0 once
    EXPECT_EQ(moved.back().row, 0);
}

// The key of a download row is its course, its lesson id and its extension: the same
// lesson of another course, or of the other format, is another file.
TEST_F(ListCommands, TheMenuAddsOnlyLessonsNotInTheListAndSaysHowManyWere) {
    const std::vector<RowId> first = parse({"addr-1", "addr-2", "addr-3"});
    session_.addLessonToDownloads(first[0]);
    session_.addLessonToDownloads(first[2]);
    session_.setCurrentRow(1);
    EXPECT_EQ(session_.addLessonsToDownloads(first), 1);
    EXPECT_EQ(downloadRows(), (std::vector<std::string>{"1 lesson 1 addr-1", "2 lesson 3 addr-3",
                                                        "3 lesson 2 addr-2"}));
    EXPECT_EQ(session_.status(), addedText() + utf8ToCp936("（2 个已在列表中）"));
    EXPECT_EQ(session_.currentRow(), 0);

    EXPECT_EQ(session_.addLessonsToDownloads(first), 0);
    EXPECT_EQ(session_.status(), addedText() + utf8ToCp936("（3 个已在列表中）"));

    // The same lesson ids in another course, and as flv, are other files.
    const std::vector<RowId> other = parse({"other-1"}, "2000000");
    EXPECT_EQ(session_.addLessonsToDownloads(other), 1);
    const ParseRunId run = session_.beginParse();
    session_.setCourseId(run, "1455026");
    const RowId flv = session_.listLessons(run, {{"lesson 1", "101"}})->front();
    session_.resolveAddress(run, flv, "addr-flv", ".flv");
    EXPECT_TRUE(session_.addLessonToDownloads(flv));
    EXPECT_EQ(session_.downloads().size(), 5u);

    // A lesson taken out of the list, alone or with the whole list, may come in again.
    EXPECT_EQ(session_.removeDownloads({session_.downloads().back().id}), 1);
    EXPECT_TRUE(session_.addLessonToDownloads(flv));
    EXPECT_FALSE(session_.addLessonToDownloads(flv));
    session_.clearDownloads();
    EXPECT_TRUE(session_.addLessonToDownloads(flv));
}

// A download row keeps what it takes to ask for its lesson's address again.
TEST_F(ListCommands, ADownloadRowKeepsItsLessonIdQualityAndService) {
    session_.setQuality(2);
    const ParseRunId run = session_.beginParse("course.example:8080");
    session_.setCourseId(run, "1455026");
    const RowId lesson = session_.listLessons(run, {{"lesson", "4711"}})->front();
    session_.setChosenExtension(run, ".flv", 2);
    session_.setQuality(5); // changed while the addresses are on the way
    session_.resolveAddress(run, lesson, "addr", ".flv");
    session_.addLessonToDownloads(lesson);
    const DownloadRow row = session_.downloads().at(0);
    EXPECT_EQ(row.lessonId, "4711");
    EXPECT_EQ(row.quality, 2);
    EXPECT_EQ(row.service, "course.example:8080");
    EXPECT_EQ(row.course.id, "1455026");
}

TEST_F(ListCommands, AddingAllReplacesTheDownloadListAndDisablesItself) {
    const std::vector<RowId> old = parse({"old", "old"});
    session_.addLessonToDownloads(old[0]);
    session_.addLessonToDownloads(old[1]);
    parse({"addr-1", "addr-2", "addr-3"});
    session_.setCurrentRow(1);
    ASSERT_TRUE(session_.resultButtons().addAll);

    session_.addAllLessonsToDownloads();
    EXPECT_EQ(downloadRows(), (std::vector<std::string>{"1 lesson 1 addr-1", "2 lesson 2 addr-2",
                                                        "3 lesson 3 addr-3"}));
    EXPECT_FALSE(session_.resultButtons().addAll);
    EXPECT_EQ(session_.currentRow(), 0);
    EXPECT_EQ(session_.status(), addedText());

    // Without results it empties the download list all the same.
    session_.clearLessonsByUser();
    session_.addAllLessonsToDownloads();
    EXPECT_TRUE(session_.downloads().empty());
}

TEST_F(ListCommands, EmptyingTheResultsWorksOncePerRun) {
    parse({"a", "b"});
    const std::string statusBefore = session_.status();
    session_.clearLessonsByUser();
    EXPECT_TRUE(session_.lessons().empty());
    EXPECT_FALSE(session_.resultButtons().clearResults);
    EXPECT_EQ(session_.status(), statusBefore);
    // A new parse leaves the button as it is.
    parse({"a"});
    EXPECT_FALSE(session_.resultButtons().clearResults);
}

TEST_F(ListCommands, DeletingFailedRowsRemovesExactlyTheMarkedOnes) {
    // Adjacent marked rows catch a loop that skips the row after a deletion; near misses
    // of the marker stay.
    const std::string marker = failureMarker();
    parse({marker, marker, "addr", marker + " ", marker, "", marker});
    ASSERT_TRUE(session_.resultButtons().deleteFailed);
    session_.deleteFailedLessons();
    EXPECT_EQ(lessonTitles(), (std::vector<std::string>{"lesson 3", "lesson 4", "lesson 6"}));
    EXPECT_FALSE(session_.resultButtons().deleteFailed);
}

TEST_F(ListCommands, EmptyingTheDownloadListKeepsTheCurrentRow) {
    const std::vector<RowId> ids = parse({"a", "b"});
    session_.addLessonToDownloads(ids[0]);
    session_.addLessonToDownloads(ids[1]);
    session_.setCurrentRow(1);
    session_.clearDownloads();
    EXPECT_TRUE(session_.downloads().empty());
    EXPECT_EQ(session_.currentRow(), 1);
}

} // namespace
