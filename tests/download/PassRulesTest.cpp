// The rules a pass keeps that need no engine: where the running rows stand on the speed
// line, when a row has been refused too often, which rows may be asked for anew, how the
// summary counts, and the chimes' spacing.

#include "download/AddressQuestions.h"
#include "download/PassFigures.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct PlaceCase {
    const char* what;
    std::vector<std::size_t> running; // places, in the order the slots were started
    std::size_t rows;
    std::optional<RunningPlace> expected;
};

TEST(PassRules, TheSpeedLineNamesTheRunningRowsFirstToLast) {
    const PlaceCase cases[] = {
        {"none running", {}, 5, std::nullopt},
        {"one", {2}, 5, RunningPlace{2, {3, 5, 0}}},
        {"three in a row", {2, 3, 4}, 5, RunningPlace{2, {3, 5, 5}}},
        {"a later row started first", {4, 1}, 5, RunningPlace{1, {2, 5, 5}}},
        {"the first row alone", {0}, 1, RunningPlace{0, {1, 1, 0}}},
    };
    for (const PlaceCase& c : cases)
        EXPECT_EQ(runningPlace(c.running, c.rows), c.expected) << c.what;
}

TEST(PassRules, ARefusalCountsFromOneAgainOnlyAfterTheFileGrew) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> bytesAtEachRefusal;
        std::vector<int> inARow;
    };
    const Case cases[] = {
        {"refused before any byte, three times", {0, 0, 0}, {1, 2, 3}},
        {"each fresh address brings bytes", {0, 100, 250, 400}, {1, 1, 1, 1}},
        {"bytes, then none", {100, 100, 200, 200, 200}, {1, 2, 1, 2, 3}},
        // The clock's last look may have seen more than the engine's word at the end.
        {"fewer bytes than seen before are no progress", {500, 300, 500}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        RefusalCount count;
        std::vector<int> seen;
        for (const std::int64_t bytes : c.bytesAtEachRefusal)
            seen.push_back(count.count(bytes));
        EXPECT_EQ(seen, c.inARow) << c.what;
    }
}

TEST(PassRules, OnlyARowThatKnowsItsLessonIsAskedForAnew) {
    DownloadRow known;
    known.lessonId = "9001";
    known.service = "127.0.0.1:8080";
    known.quality = 3;
    known.course.id = "1455026";
    EXPECT_TRUE(canAskAnew(known));
    const FreshAddressRequest request = questionFor(known);
    EXPECT_EQ(request.lessonId, "9001");
    EXPECT_EQ(request.courseId, "1455026");
    EXPECT_EQ(request.quality, 3);
    EXPECT_EQ(request.service, "127.0.0.1:8080");

    auto without = [&](auto change) {
        DownloadRow row = known;
        change(row);
        return canAskAnew(row);
    };
    EXPECT_FALSE(without([](DownloadRow& row) { row.lessonId.clear(); }));
    EXPECT_FALSE(without([](DownloadRow& row) { row.service.clear(); }));
    EXPECT_FALSE(without([](DownloadRow& row) { row.quality = 0; }));
    EXPECT_FALSE(without([](DownloadRow& row) { row.quality = 7; }));
}

TEST(PassRules, TheSummaryCountsEachRowByHowItEndedLast) {
    const std::unordered_map<RowId, DownloadOutcome> outcomes = {
        {1, DownloadOutcome::finished}, {2, DownloadOutcome::finished},
        {3, DownloadOutcome::existing}, {4, DownloadOutcome::failed},
        {5, DownloadOutcome::none}, // stopped beside a full disk: not handled
    };
    const PassSummary summary = summarizePass(outcomes, PassEnd::proxyUnreachable, "proxy:3128");
    EXPECT_EQ(summary.counts, (DownloadCounts{2, 1, 1}));
    EXPECT_EQ(summary.end, PassEnd::proxyUnreachable);
    EXPECT_EQ(summary.proxy, "proxy:3128");
}

TEST(PassRules, FilesEndingWithinASecondShareOneChime) {
    ChimeSpacing chimes(1s);
    const auto start = ChimeSpacing::Clock::time_point{} + 5s;
    EXPECT_TRUE(chimes.rings(start));
    EXPECT_FALSE(chimes.rings(start + 300ms));
    EXPECT_FALSE(chimes.rings(start + 999ms));
    EXPECT_TRUE(chimes.rings(start + 1s));
    EXPECT_FALSE(chimes.rings(start + 1500ms)); // within a second of the last chime
    EXPECT_TRUE(chimes.rings(start + 2s));
}

} // namespace
