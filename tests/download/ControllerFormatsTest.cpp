// What the controller works out by itself: the files' names, how often it looks at the
// engine, and the completion sound it asks for.

#include "download/DownloadController.h"
#include "download/FileNames.h"
#include "text/Codepage.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>

namespace {

TEST(LessonFileName, KeepsTheTitleButNeverLeavesTheFolderOrHidesTheFile) {
    // In these cases slashes become full-width slashes, control characters and tabs become
    // underscores, a leading dot becomes an underscore, and an empty title becomes "_".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"第1讲 导论（上）", ".mp4", "第1讲 导论（上）.mp4"},
        {"../../evil", ".mp4", "_.／..／evil.mp4"},
        {"/etc/passwd", "", "／etc／passwd"},
        {"C/C++ 入门\t第\x01讲\x7f", ".flv", "C／C++ 入门_第_讲_.flv"},
        {"..", "", "_."},
        {".", "", "_"},
        {"..", ".mp4", "_..mp4"},
        {".bashrc", "", "_bashrc"},
        {"", ".mp4", "_.mp4"},
    };
    for (auto [title, extension, expected] : cases) {
        EXPECT_EQ(cp936ToUtf8(lessonFileName(utf8ToCp936(title), extension)), expected) << title;
    }
}

TEST(LessonFileName, ALongTitleIsShortenedAtACharacterKeepingCopyNumberAndExtension) {
    // An ASCII "a" followed by 300 two-byte CP936 characters, each 3 bytes in UTF-8.
    std::string title = "a";
    for (int i = 0; i < 300; ++i) {
        title += utf8ToCp936("讲");
    }
    const std::string name = cp936ToUtf8(lessonFileName(title, ".mp4"));
    // 240 bytes of UTF-8 at most: "a", 78 characters of 3 bytes, ".mp4".
    EXPECT_EQ(name.size(), 1 + 78 * 3 + 4);
    EXPECT_EQ(name.substr(name.size() - 7), "讲.mp4");

    const std::string ascii = lessonFileName(std::string(100000, 'x'), ".flv");
    // 236 x's plus ".flv" is 240 bytes. With copy number 12, the " (12)" takes 5 more bytes, so
    // the title is cut to 231.
    EXPECT_EQ(ascii, std::string(236, 'x') + ".flv");
    const std::string copy = lessonFileName(std::string(100000, 'x'), ".flv", 12);
    EXPECT_EQ(copy, std::string(231, 'x') + " (12).flv");
}

TEST(UniqueFileNames, ALaterRowWithAUsedNameGetsTheNextFreeNumber) {
    const std::string exercise = utf8ToCp936("习题讲解");
    // The third field says whether the row has a file; a row without one gets an empty name and
    // takes no name. A row whose own title already reads "(2)" collides with the name given before
    // it and gets a second "(2)".
    const std::vector<NamedFile> rows = {
        {exercise, ".mp4", true},         {exercise, ".mp4", false}, // no file, no name
        {exercise, ".mp4", true},         {exercise + " (2)", ".mp4", true},
        {exercise, ".flv", true},         {exercise, ".mp4", true},
        {"../" + exercise, ".mp4", true}, {utf8ToCp936("..／习题讲解"), ".mp4", true},
    };
    const std::vector<std::string> expected = {
        "习题讲解.mp4",     "",
        "习题讲解 (2).mp4", "习题讲解 (2) (2).mp4",
        "习题讲解.flv",     "习题讲解 (3).mp4",
        "_.／习题讲解.mp4", "_.／习题讲解 (2).mp4",
    };
    const std::vector<std::string> names = uniqueFileNames(rows);
    ASSERT_EQ(names.size(), expected.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(cp936ToUtf8(names[i]), expected[i]) << i;
}

// The third lesson of a course that repeats a title is "(3)" whichever lessons are
// downloaded with it, so a later download of other lessons never meets its file.
TEST(UniqueFileNames, ALessonKeepsItsCopyNumberInAnySelection) {
    const std::string exercise = utf8ToCp936("习题讲解");
    struct Case {
        std::vector<NamedFile> rows;
        std::vector<std::string> expected;
    };
    // The fourth field is the copy number a lesson starts from. A second row with the same lesson
    // moves on to the next free number.
    const Case cases[] = {
        {{{exercise, ".mp4", true, 3}}, {"习题讲解 (3).mp4"}},
        {{{exercise, ".mp4", true, 3}, {exercise, ".mp4", true, 1}},
         {"习题讲解 (3).mp4", "习题讲解.mp4"}},
        // The same lesson twice in the list: the second copy moves on.
        {{{exercise, ".mp4", true, 2}, {exercise, ".mp4", true, 2}},
         {"习题讲解 (2).mp4", "习题讲解 (3).mp4"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> names = uniqueFileNames(c.rows);
        ASSERT_EQ(names.size(), c.expected.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(cp936ToUtf8(names[i]), c.expected[i]) << i;
    }
}

TEST(NumberedNames, PadTheNumberToTheCoursesLastNumberAndTwoDigits) {
    // The width is the digit count of the course's last number, but at least 2. A number past the
    // last keeps its own digits.
    const std::tuple<int, int, const char*> cases[] = {
        {1, 5, "01 "},      {5, 5, "05 "},      {10, 12, "10 "}, {1, 300, "001 "},
        {300, 300, "300 "}, {7, 1000, "0007 "}, {12, 9, "12 "}, // a number past the last
    };
    for (auto [number, last, expected] : cases)
        EXPECT_EQ(lessonNumberPrefix(number, last), expected) << number << "/" << last;
    EXPECT_EQ(cp936ToUtf8(lessonFileName(utf8ToCp936("课程介绍"), ".mp4", 1, "01 ")),
              "01 课程介绍.mp4");
    // The prefix counts toward the name's length.
    const std::string name = lessonFileName(std::string(400, 'x'), ".mp4", 1, "001 ");
    // The prefix (4 bytes), 232 x's and ".mp4" (4 bytes) make 240 bytes.
    EXPECT_EQ(name, "001 " + std::string(232, 'x') + ".mp4");
}

TEST(NumberedNames, TellLessonsOfOneTitleApartByTheirNumberAlone) {
    const std::string exercise = utf8ToCp936("习题讲解");
    // The fifth field is the number prefix; rows with different prefixes do not clash even under
    // one title.
    std::vector<NamedFile> rows = {{exercise, ".mp4", true, 1, "03 "},
                                   {exercise, ".mp4", true, 2, "07 "},
                                   {exercise, ".mp4", true, 2, "07 "}}; // added twice
    const std::vector<std::string> names = uniqueFileNames(rows);
    EXPECT_EQ(cp936ToUtf8(names[0]), "03 习题讲解.mp4");
    EXPECT_EQ(cp936ToUtf8(names[1]), "07 习题讲解.mp4");
    EXPECT_EQ(cp936ToUtf8(names[2]), "07 习题讲解 (2).mp4");
}

TEST(CourseFolders, AreNamedAfterTheCourseSafelyAndKeepNamesApartPerFolder) {
    // An empty title falls back to the course id, and an empty title and id give "_".
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"数据结构", "2000000", "数据结构"},
        {"", "2000000", "2000000"},
        {"../../etc", "1", "_.／..／etc"},
        {"C/C++ 入门\t", "1", "C／C++ 入门_"},
        {"..", "1", "_."},
        {"", "", "_"},
    };
    for (auto [title, id, expected] : cases)
        EXPECT_EQ(cp936ToUtf8(courseFolderName(utf8ToCp936(title), id)), expected) << title;
    EXPECT_EQ(courseFolderName(std::string(1000, 'x'), "1"), std::string(240, 'x'));

    // One title in two course folders: two names without a copy number.
    const std::string intro = utf8ToCp936("课程介绍");
    // Names are kept unique within each folder, so the same title in folders A and B needs no copy
    // number.
    NamedFile first{intro, ".mp4", true};
    first.folder = "A";
    NamedFile second = first;
    second.folder = "B";
    NamedFile again = first;
    const std::vector<std::string> names = uniqueFileNames({first, second, again});
    EXPECT_EQ(cp936ToUtf8(names[0]), "课程介绍.mp4");
    EXPECT_EQ(cp936ToUtf8(names[1]), "课程介绍.mp4");
    EXPECT_EQ(cp936ToUtf8(names[2]), "课程介绍 (2).mp4");
}

TEST(PollDelay, ShortNearTheStartAndEndOfAFileAndLongWhileMuchIsLeft) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    struct Case {
        std::int64_t total, completed;
        std::int32_t speed;
        microseconds sinceStart;
        microseconds delay;
    };
    constexpr std::int64_t mib = 1 << 20;
    // In these rows, once a length is known the delay is a quarter of the time left, kept between
    // 100 µs and 100 ms. For example, 4096 bytes at 1 MiB/s is about 3.9 ms, giving 976 µs, and 50
    // ms left gives 12.5 ms. Before an answer, the delay grows with time since start, such as 20
    // ms at 200 ms, and stops at 100 ms.
    const Case cases[] = {
        {0, 0, 0, microseconds(100), microseconds(0)},                    // just started
        {0, 0, 0, milliseconds(10), microseconds(50)},                    // not yet answered
        {0, 0, 0, milliseconds(30), milliseconds(1)},                     // still short
        {100 * mib, 0, mib, milliseconds(49), milliseconds(1)},           // just started, long file
        {100 * mib, 0, mib, milliseconds(5000), milliseconds(100)},       // 100 s left
        {mib, mib - 4096, mib, milliseconds(900), microseconds(976)},     // 4 ms left
        {mib, mib - 256, mib, milliseconds(900), microseconds(100)},      // 0.25 ms left
        {mib, mib / 2, mib, milliseconds(500), milliseconds(100)},        // 500 ms left
        {mib, mib / 2, 10 * mib, milliseconds(500), microseconds(12500)}, // 50 ms left
        {0, 0, 0, milliseconds(200), milliseconds(20)},                   // no answer yet
        {0, 0, 0, milliseconds(30000), milliseconds(100)},                // no answer for long
        {mib, mib, mib, milliseconds(300), milliseconds(30)},             // done, not yet reported
        {std::int64_t{1} << 62, 0, 1, milliseconds(5000), milliseconds(100)}, // a length near 2^63
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pollDelay(c.total, c.completed, c.speed, c.sinceStart), c.delay)
            << c.total << " " << c.completed << " " << c.sinceStart.count();
    }
}

TEST(CompletionSound, IsAWaveOfTheFixedFormat) {
    QFile file(":/sound/chime.wav");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray wave = file.readAll();
    // The resource must have exactly this size.
    ASSERT_EQ(wave.size(), 24637);
    const unsigned char header[44] = {'R', 'I', 'F',  'F',  0x35, 0x60, 0,    0,    'W',  'A', 'V',
                                      'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,   0,
                                      1,   0,   0x22, 0x56, 0,    0,    0x22, 0x56, 0,    0,   1,
                                      0,   8,   0,    'd',  'a',  't',  'a',  0x11, 0x60, 0,   0};
    // The first 44 bytes must equal the fixed header exactly.
    EXPECT_EQ(QByteArray(wave.constData(), 44),
              QByteArray(reinterpret_cast<const char*>(header), 44));
    // Audible, and ending in silence so that it stops without a click.
    int loudest = 0;
    for (int i = 44; i < wave.size(); ++i) {
        // The bytes after the header are read as unsigned samples around 128. The loudest distance
        // from 128 must be over 40.
        loudest = std::max(loudest, std::abs(static_cast<unsigned char>(wave[i]) - 128));
    }
    EXPECT_GT(loudest, 40);
    // The last sample must be 128, the midpoint, so playback ends at rest.
    EXPECT_EQ(static_cast<unsigned char>(wave[wave.size() - 1]), 128);
}

} // namespace
