// The command line's own pieces: the lesson list of -i and the texts that make what the
// service sends safe to print.

#include "cli/CliOptions.h"
#include "cli/LessonSelection.h"
#include "cli/TerminalText.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(progressBar(50, 12), "[#####-----]");
    EXPECT_EQ(progressBar(150, 4), "[##]");
    EXPECT_EQ(duration(-1), "--:--");
    EXPECT_EQ(duration(3725), "1:02:05");
    EXPECT_EQ(byteSize(8 * 1048576), "8.0 MiB");
}

} // namespace
