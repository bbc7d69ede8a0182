// The command line's own pieces: the lesson list of -i and the texts that make what the
// service sends safe to print.

#include "cli/CliOptions.h"
#include "cli/CliOutput.h"
#include "cli/FailureReasons.h"
#include "cli/Language.h"
#include "cli/LessonSelection.h"
#include "cli/TerminalText.h"
#include "core/DownloadTexts.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

TEST(LessonSelectionTest, ReadsNumbersRangesAndOpenEnds) {
    struct Case {
        const char* text;
        std::vector<int> in;
        std::vector<int> out;
    };
    const Case cases[] = {
        {"1-3,7,10-", {1, 2, 3, 7, 10, 11, 500}, {0, 4, 6, 8, 9}},
        {"5", {5}, {4, 6}},
        {"2-2", {2}, {1, 3}},
        {"007", {7}, {6, 8}},
        {"3,1", {1, 3}, {2}},
        {"1-", {1, 1000000}, {0}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto selection = LessonSelection::parse(c.text, error);
        ASSERT_TRUE(selection) << c.text << ": " << error;
        for (int number : c.in)
            EXPECT_TRUE(selection->contains(number)) << c.text << " " << number;
        for (int number : c.out)
            EXPECT_FALSE(selection->contains(number)) << c.text << " " << number;
    }
    EXPECT_TRUE(LessonSelection().contains(1));
    EXPECT_TRUE(LessonSelection().contains(99999));
}

TEST(LessonSelectionTest, RefusesAnythingElseAndSaysWhy) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "empty item"},     {"1,,2", "empty item"},   {"1,", "empty item"},
        {"0", "\"0\""},         {"-3", "\"-3\""},         {"3-1", "backwards"},
        {"1-2-3", "\"1-2-3\""}, {"a", "\"a\""},           {" 1", "\" 1\""},
        {"+1", "\"+1\""},       {"99999999999", "\"999"}, {"1000001", "\"1000001\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(LessonSelection::parse(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    }
}

TEST(LessonSelectionTest, NumbersBeyondTheCourseAreAProblemUnlessOpenEnded) {
    std::string error;
    EXPECT_FALSE(LessonSelection::parse("1-5,10-", error)->problemWith(5));
    EXPECT_FALSE(LessonSelection().problemWith(0));
    const auto beyond = LessonSelection::parse("2,6", error)->problemWith(5);
    ASSERT_TRUE(beyond);
    EXPECT_EQ(*beyond, "lesson 6 asked for, but the course has 5 lessons");
    EXPECT_TRUE(LessonSelection::parse("4-6", error)->problemWith(5));
}

TEST(LimitRateTest, TakesWholeBytesKibAndMibUpToTwoGib) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"65536", 65536},
        {"0064k", 64 * 1024},
        {"64K", 64 * 1024},
        {"3m", 3 * 1024 * 1024},
        {"2048M", std::int64_t{2} << 30},
        {"2147483648", std::int64_t{2} << 30},
        {"2147483649", std::nullopt},
        {"2049m", std::nullopt},
        {"99999999999999999999999k", std::nullopt},
        {"", std::nullopt},
        {"k", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"1.5M", std::nullopt},
        {"10 k", std::nullopt},
        {"10G", std::nullopt},
        {"10KB", std::nullopt},
        {"10kk", std::nullopt},
    };
    for (const auto& [text, rate] : cases)
        EXPECT_EQ(parseRate(text), rate) << text;
}

TEST(TerminalTextTest, ControlsNeverSurviveAndOtherTextStays) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"第一讲 课程介绍", "第一讲 课程介绍"},
        {"a\x1b[31mred\x07", "a_[31mred_"},
        {"tab\tline\nret\rdel\x7f", "tab_line_ret_del_"},
        {"csi\xC2\x9B"
         "2J",
         "csi_2J"},                                     // U+009B
        {"rlo\xE2\x80\xAEgnp.exe", "rlo_gnp.exe"},      // U+202E
        {"iso\xE2\x81\xA6x", "iso_x"},                  // U+2066
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},         // not UTF-8: U+FFFD
        {"cut\xE4\xB8", "cut\xEF\xBF\xBD\xEF\xBF\xBD"}, // a sequence cut short
        {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a/b", "a/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.in;
    EXPECT_EQ(printableAddress("http://h/a b\x1b\n\xC2\x9B/第.mp4"),
              "http://h/a%20b%1B%0A%C2%9B/第.mp4");
}

TEST(TerminalTextTest, WidthsCountWideCharactersTwice) {
    EXPECT_EQ(displayWidth("abc"), 3);
    EXPECT_EQ(displayWidth("第一讲 A"), 8);
    EXPECT_EQ(fitToWidth("第一讲 A", 8), "第一讲 A");
    EXPECT_EQ(fitToWidth("第一讲 A", 7), "第一讲…");
    EXPECT_EQ(fitToWidth("第一讲 A", 6), "第一…"); // a wide character never half fits
    EXPECT_EQ(fitToWidth("abcdef", 4), "abc…");
    EXPECT_EQ(fitToWidth("abc", 0), "");
    // Combining marks take no column of their own.
    EXPECT_EQ(displayWidth("e\xCC\x81t\xC3\xA9"), 3);
    EXPECT_EQ(displayWidth("\xEF\xBC\x81\xF0\x9F\x98\x80"), 4); // U+FF01, U+1F600
    EXPECT_EQ(progressBar(50, 12), "[#####-----]");
    EXPECT_EQ(progressBar(150, 4), "[##]");
    EXPECT_EQ(duration(-1), "--:--");
    EXPECT_EQ(duration(3725), "1:02:05");
    EXPECT_EQ(byteSize(8 * 1048576), "8.0 MiB");
}

// ---- The progress line --------------------------------------------------------------

DownloadView runningLesson() {
    DownloadView view;
    view.number = 12;
    view.title = "第十二讲 数据结构与算法设计：从入门到精通";
    view.fileName = view.title + ".mp4";
    view.totalBytes = 300 * 1048576;
    view.completedBytes = 111 * 1048576;
    view.bytesPerSecond = 2 * 1048576;
    return view;
}

TEST(ProgressLineTest, TheTitleGivesWayFirstAndTheFiguresAlwaysStay) {
    struct Case {
        int columns;
        bool bar;
        bool sizes;
        bool wholeTitle;
    };
    const Case cases[] = {
        {200, true, true, true},   {100, true, true, false},  {79, true, true, false},
        {70, false, true, false},  {59, false, false, false}, {40, false, false, false},
        {31, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string line = progressLine(runningLesson(), c.columns);
        SCOPED_TRACE(std::to_string(c.columns) + " columns: " + line);
        EXPECT_LE(displayWidth(line), c.columns);
        EXPECT_EQ(line.rfind("#12 ", 0), 0u);
        EXPECT_NE(line.find(" 37%  "), std::string::npos);
        EXPECT_NE(line.find("  2.0 MiB/s  1:35 left"), std::string::npos);
        EXPECT_EQ(line.find("[###") != std::string::npos, c.bar);
        EXPECT_EQ(line.find("111.0 MiB / 300.0 MiB") != std::string::npos, c.sizes);
        EXPECT_EQ(line.find(runningLesson().fileName) != std::string::npos, c.wholeTitle);
    }
    // Narrower than the figures: as much as fits, never wider.
    for (int columns : {20, 5, 0})
        EXPECT_LE(displayWidth(progressLine(runningLesson(), columns)), columns) << columns;
}

// ---- The language -------------------------------------------------------------------

TEST(LanguageTest, TheFirstLocaleVariableSetChoosesIt) {
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        bool chinese;
    };
    const Case cases[] = {
        {nullptr, nullptr, "zh_CN.UTF-8", true},
        {nullptr, nullptr, "zh_TW", true},
        {nullptr, nullptr, "zh", true},
        {nullptr, nullptr, "C.UTF-8", false},
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "zhx_YY", false},
        {"C", nullptr, "zh_CN.UTF-8", false},
        {"", "zh_CN.GB18030", "en_US.UTF-8", true},
        {"", "", "zh_SG.UTF-8", true},
        {"en_GB.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", false},
        {nullptr, "de_DE.UTF-8", "zh_CN.UTF-8", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chineseLocale({c.all, c.messages, c.lang}), c.chinese)
            << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
    EXPECT_EQ(filled("{2} of {1}, {3}{9}", {"a", "b"}), "b of a, {3}{9}");
}

// This process in Chinese for one test, then in English again.
class InChinese : public ::testing::Test {
protected:
    void SetUp() override { speak("zh_CN.UTF-8"); }
    void TearDown() override { speak("C.UTF-8"); }

    static void speak(const char* locale) {
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", locale, 1);
        setUpLanguage();
    }
};

// The catalog gives the window's own words for every reason a lesson can fail, and a
// distinct English code for each.
TEST_F(InChinese, FailureReasonsAreTheWindowsWords) {
    ASSERT_TRUE(speaksChinese());
    EXPECT_EQ(_("no video"), "无视频");
    std::set<std::string> codes;
    for (int code = 0; code <= 30; ++code) {
        DownloadRow row;
        row.problem = DownloadProblem::engine;
        row.failureCode = code;
        const FailureReason reason = failureReasonOf(row);
        EXPECT_EQ(reason.text, cp936ToUtf8(failureReasonText(row))) << code;
        if (reason.code != std::string("unknown_engine_code") && code != 20) {
            EXPECT_TRUE(codes.insert(reason.code).second) << reason.code;
        }
    }
    for (DownloadProblem problem :
         {DownloadProblem::noAddress, DownloadProblem::addressTimedOut,
          DownloadProblem::addressTooLong, DownloadProblem::taskNotPrepared}) {
        DownloadRow row;
        row.problem = problem;
        const FailureReason reason = failureReasonOf(row);
        EXPECT_EQ(reason.text, cp936ToUtf8(failureReasonText(row)));
        EXPECT_TRUE(codes.insert(reason.code).second) << reason.code;
    }
    EXPECT_EQ(engineFailureReasonOf(21).code, std::string("disk_full"));
    EXPECT_EQ(engineFailureReasonOf(24).code, std::string("address_refused"));
}

// The parsing worker's Chinese reasons come in the run's language; one this program does
// not know is shown as it is.
TEST_F(InChinese, ParseFailuresAreToldInTheRunsLanguage) {
    const std::string unreachable = utf8ToCp936("解析失败：无法访问课程服务 h:1（等待回复超时）");
    const std::string noLessons = utf8ToCp936("解析失败：课程服务的回复中没有课时（HTTP 500）");
    const std::string other = utf8ToCp936("解析失败：别的原因");
    EXPECT_EQ(parseFailureText(unreachable), cp936ToUtf8(unreachable));
    EXPECT_EQ(parseFailureText(noLessons), cp936ToUtf8(noLessons));
    speak("C.UTF-8");
    EXPECT_EQ(parseFailureText(unreachable),
              "cannot reach the course service h:1 (no reply in time)");
    EXPECT_EQ(parseFailureText(noLessons),
              "the course service's reply holds no lessons (HTTP 500)");
    EXPECT_EQ(parseFailureText(other), "解析失败：别的原因");
}

} // namespace
