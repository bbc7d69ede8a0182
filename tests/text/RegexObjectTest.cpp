/*
 * Exercises RegexObject, which runs a pattern over a code page 936 subject and then answers
 * questions about the stored result: counts, match and group texts, byte positions, and
 * replacement with $ references. Each execute call replaces the previous result, and a pattern
 * that fails to compile leaves everything empty. Further tests run the lesson and video patterns
 * from the course protocol on sample replies, one of them first decoded with decodeCourseReply.
 * Two timing tests bound the running time on subjects where backtracking or a naive search for a
 * group's position would take hours.
 */
#include "text/RegexObject.h"
#include "course/CourseProtocol.h"
#include "text/Codepage.h"
#include "text/Decode.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// The arguments after the subject are matchCase, multiline and global; with global off only the
// first match counts. "." does not match \n but does match \r. Every row reuses one object, so
// each row also shows that execute replaces the previous count.
TEST(RegexObject, OptionsAndCounts) {
    const struct {
        const char* pattern;
        const char* subject;
        bool matchCase, multiline, global;
        int count;
    } cases[] = {
        {"abc", "ABC", false, true, true, 1},
        {"abc", "ABC", true, true, true, 0},
        {"a(\\d)", "a1a2a3", false, true, true, 3},
        {"a(\\d)", "a1a2a3", false, true, false, 1},
        {"^b", "a\nb", false, true, true, 1},
        {"^b", "a\nb", false, false, true, 0},
        {"a$", "a\n", false, false, true, 0},
        {"a.b", "a\nb", false, true, true, 0},
        {"a.b", "a\rb", false, true, true, 1},
        {"x*", "axx", false, true, true, 3}, // "", "xx", "" as the script languages give
        {"", "ab", false, true, true, 3},
    };
    RegexObject regex;
    for (const auto& c : cases) {
        EXPECT_TRUE(regex.execute(c.pattern, c.subject, c.matchCase, c.multiline, c.global));
        EXPECT_EQ(regex.matchCount(), c.count) << c.pattern << " on " << c.subject;
    }
}

// Match and group indexes start at 1; an optional group that did not take part gives the empty
// text.
TEST(RegexObject, GroupsAndOutOfRangeIndexes) {
    RegexObject regex;
    ASSERT_TRUE(regex.execute("a(b)?c", "ac"));
    EXPECT_EQ(regex.matchCount(), 1);
    EXPECT_EQ(regex.groupCount(), 1);
    EXPECT_EQ(regex.matchText(1), "ac");
    EXPECT_EQ(regex.groupText(1, 1), "");

    ASSERT_TRUE(regex.execute("a(\\d)(x)?", "a1a2a3"));
    EXPECT_EQ(regex.groupText(3, 1), "3");
    EXPECT_EQ(regex.groupCount(), 2);
    // (0,1) and (4,1) fall outside the three matches, (1,3) and (1,0) outside the two groups, and
    // (-1,1) is negative; each gives the empty text instead of failing.
    for (const auto& [match, group] :
         {std::pair{0, 1}, std::pair{4, 1}, std::pair{1, 3}, std::pair{1, 0}, std::pair{-1, 1}})
        EXPECT_EQ(regex.groupText(match, group), "") << match << "," << group;
    EXPECT_EQ(regex.matchText(0), "");
    EXPECT_EQ(regex.matchText(4), "");

    ASSERT_TRUE(regex.execute("z", "abc"));
    EXPECT_EQ(regex.matchCount(), 0);
    EXPECT_EQ(regex.groupCount(), 0);
}

// A pattern that does not compile makes execute return false and clears the earlier result,
// patternText included. A later run replaces the earlier one completely, so the two matches from
// "1 2" are gone after the run on "7".
TEST(RegexObject, InvalidPatternAndSecondRun) {
    RegexObject regex;
    ASSERT_TRUE(regex.execute("(b)", "abc"));
    EXPECT_FALSE(regex.execute("a(b", "abc"));
    EXPECT_EQ(regex.matchCount(), 0);
    EXPECT_EQ(regex.groupCount(), 0);
    EXPECT_EQ(regex.patternText(), "");
    EXPECT_EQ(regex.replace("x"), "");
    EXPECT_EQ(regex.groupText(1, 1), "");

    ASSERT_TRUE(regex.execute("(\\d)", "1 2"));
    ASSERT_TRUE(regex.execute("(\\d)", "7"));
    EXPECT_EQ(regex.matchCount(), 1);
    EXPECT_EQ(regex.groupText(1, 1), "7");
    EXPECT_EQ(regex.replace("<$1>"), "<7>");
}

// The sixth argument replaces the quote placeholder with a double quote before compiling, and
// patternText reports the rewritten pattern. Without it the placeholder is matched as written, so
// the quoted subject gives no match, while a subject that spells the placeholder out does match.
TEST(RegexObject, QuotePlaceholderOnlyOnRequest) {
    const std::string pattern = utf8ToCp936("name=#引号(.*?)#引号");
    const std::string subject = "name=\"v\"";
    RegexObject regex;
    ASSERT_TRUE(regex.execute(pattern, subject, false, true, true, true));
    EXPECT_EQ(regex.patternText(), "name=\"(.*?)\"");
    EXPECT_EQ(regex.groupText(1, 1), "v");
    ASSERT_TRUE(regex.execute(pattern, subject));
    EXPECT_EQ(regex.patternText(), pattern);
    EXPECT_EQ(regex.matchCount(), 0);
    ASSERT_TRUE(regex.execute(pattern, utf8ToCp936("name=#引号v#引号")));
    EXPECT_EQ(regex.groupText(1, 1), "v");
}

// Offsets are 0-based byte counts, not character counts: the two two-byte characters take bytes 0
// to 3, then a, b and a space, so "k=12" starts at 7 and "12" at 9.
TEST(RegexObject, PositionsAreByteOffsetsInTheSubject) {
    const std::string two = utf8ToCp936("解析"); // two two-byte characters
    RegexObject regex;
    // -9 is a value no call should leave behind, so each check proves the position was written.
    int position = -9;

    ASSERT_TRUE(regex.execute("k=(\\d+)", two + "ab k=12"));
    EXPECT_EQ(regex.matchText(1, &position), "k=12");
    EXPECT_EQ(position, 4 + 3);
    EXPECT_EQ(regex.groupText(1, 1, &position), "12");
    EXPECT_EQ(position, 9);

    // a group's position is the first occurrence of its text from the match's start
    ASSERT_TRUE(regex.execute("a.(a)", two + "aba"));
    // In two + "aba" the match starts at 4 and the group is the last a at 6, but the search from
    // the match start finds the first a at 4.
    EXPECT_EQ(regex.groupText(1, 1, &position), "a");
    EXPECT_EQ(position, 4);

    // letter case ignored in that search exactly when the run ignored it
    ASSERT_TRUE(regex.execute("A.(a)", "Aba"));
    regex.groupText(1, 1, &position);
    EXPECT_EQ(position, 0);
    // With matchCase on, the search skips the "A" at 0 and lands on the group's real place at 2.
    ASSERT_TRUE(regex.execute("A.(a)", "Aba", true));
    regex.groupText(1, 1, &position);
    EXPECT_EQ(position, 2);

    // the search for a group's text falls back correctly after a partial occurrence,
    // folds only single-byte letters, and never starts on the second byte of a two-byte
    // character ("x" and the trail byte "a" of 0x81 0x61)
    ASSERT_TRUE(regex.execute("a.*(aab)", "aaabxaab"));
    regex.groupText(1, 1, &position);
    EXPECT_EQ(position, 1);
    ASSERT_TRUE(regex.execute("A.*(aab)", "AAABxaab"));
    regex.groupText(1, 1, &position);
    EXPECT_EQ(position, 1);
    // The dots take the two-byte character and the x, so the group is "Ax" at 4; the bytes from 2
    // also read "ax" ignoring case, but they start on a trail byte.
    ASSERT_TRUE(regex.execute("x..(ax)", "x\x81\x61xAx"));
    EXPECT_EQ(regex.groupText(1, 1, &position), "Ax");
    EXPECT_EQ(position, 4);

    // groups that look back before their match, even before the previous match's end:
    // texts, offsets and replacement stay exact
    ASSERT_TRUE(regex.execute("(?<=(..)).", two + "ab"));
    ASSERT_EQ(regex.matchCount(), 2);
    EXPECT_EQ(regex.matchText(2, &position), "b");
    EXPECT_EQ(position, 5);
    EXPECT_EQ(regex.groupText(2, 1, &position), utf8ToCp936("析") + "a");
    EXPECT_EQ(position, 2);
    // Only the matched a and b are replaced, so the two leading characters stay, and each bracket
    // holds its own group even though the second group overlaps the first match.
    EXPECT_EQ(regex.replace("[$1]"), two + "[" + two + "][" + utf8ToCp936("析") + "a]");

    // texts and offsets stay exact around bytes that are not valid code page 936
    const std::string broken = "\xFF\x81\"" + two + "\xB0";
    // The match starts at the first quote, byte 2, so its group begins at 3 and runs to the end,
    // taking the later quote with it; the invalid bytes before the quote come through replacement
    // unchanged.
    ASSERT_TRUE(regex.execute("\"(.+)", broken + "x\"y"));
    EXPECT_EQ(regex.groupText(1, 1, &position), two + "\xB0x\"y");
    EXPECT_EQ(position, 3);
    EXPECT_EQ(regex.replace("[$1]"), "\xFF\x81[" + two + "\xB0x\"y]");

    // indexes that do not exist give the empty text at 0
    regex.groupText(2, 1, &position);
    EXPECT_EQ(position, 0);
    regex.matchText(5, &position);
    EXPECT_EQ(position, 0);
    // an empty match or group is found at the first byte, wherever it matched; a
    // non-empty one keeps its exact offset
    ASSERT_TRUE(regex.execute("x*", "abx"));
    // The second match is the empty one at byte 1, yet its position reads 0; the x at 2 keeps its
    // real offset.
    EXPECT_EQ(regex.matchText(2, &position), "");
    EXPECT_EQ(position, 0);
    EXPECT_EQ(regex.matchText(3, &position), "x");
    EXPECT_EQ(position, 2);
    // The two characters fill bytes 0 to 3 and a and b take 4 and 5, so the empty group x* lies at
    // 6 but reads 0, while c keeps 6.
    ASSERT_TRUE(regex.execute("b(x*)(c)", two + "abc"));
    EXPECT_EQ(regex.groupText(1, 1, &position), "");
    EXPECT_EQ(position, 0);
    EXPECT_EQ(regex.groupText(1, 2, &position), "c");
    EXPECT_EQ(position, 6);
    // Reset so that the single empty match on an empty subject visibly writes 0.
    position = -9;
    ASSERT_TRUE(regex.execute("(x*)", ""));
    EXPECT_EQ(regex.matchText(1, &position), "");
    EXPECT_EQ(position, 0);
}

// (.) captures both bytes of one character rather than a single byte, and the digit group still
// gives "1".
TEST(RegexObject, TwoByteCharactersMatchAsCharacters) {
    const std::string subject = utf8ToCp936("第1课：开始");
    RegexObject regex;
    ASSERT_TRUE(regex.execute(utf8ToCp936("第(\\d)课：(.)"), subject));
    EXPECT_EQ(regex.groupText(1, 1), "1");
    EXPECT_EQ(regex.groupText(1, 2), utf8ToCp936("开"));
}

// $n inserts group n, $& the whole match and $$ one dollar sign; a reference to a group that does
// not exist, or a lone $ at the end, stays literal. With global off only the first match is
// replaced, with no match the subject comes back unchanged, and an object that was never run gives
// the empty text.
TEST(RegexObject, ReplaceExpandsReferences) {
    const struct {
        const char* pattern;
        const char* subject;
        bool global;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"a(\\d)", "a1-a2", true, "<$1>", "<1>-<2>"},
        {"a(\\d)", "a1-a2", false, "<$1>", "<1>-a2"},
        {"a(\\d)", "a1-a2", true, "$&$&", "a1a1-a2a2"},
        {"a(\\d)", "a1", true, "$$1 $2 $", "$1 $2 $"},
        {"a(b)?c", "ac", true, "[$1]", "[]"},
        {"a(\\d)", "a1-a2", true, "", "-"},
        {"z", "abc", true, "x", "abc"},
    };
    RegexObject regex;
    for (const auto& c : cases) {
        ASSERT_TRUE(regex.execute(c.pattern, c.subject, false, true, c.global));
        EXPECT_EQ(regex.replace(c.replacement), c.expected) << c.pattern << " " << c.replacement;
    }
    EXPECT_EQ(RegexObject().replace("x"), "");
    EXPECT_EQ(RegexObject().patternText(), "");
}

// Copy construction and copy assignment take the whole result, and a later run on the original
// leaves the copy as it was.
TEST(RegexObject, CopiesAreIndependent) {
    RegexObject first;
    ASSERT_TRUE(first.execute("(\\d)", "1 2"));
    RegexObject second(first);
    ASSERT_TRUE(first.execute("(\\d)", "9"));
    EXPECT_EQ(second.matchCount(), 2);
    EXPECT_EQ(second.groupText(2, 1), "2");
    second = first;
    EXPECT_EQ(second.groupText(1, 1), "9");
}

// Only s0 and s1 match. s1 shows that field names match whatever their case and that its lessonId
// field gives group 1. s2 has no learnedIndex, and s3 puts liveContent on the next line, so
// neither gives a match.
TEST(RegexObjectCoursePatterns, LessonPattern) {
    const std::string line =
        "s0.hasReferences=false;s0.id=101;s0.learnedIndex=null;s0.lessonName=\"" +
        utf8ToCp936("第一课") +
        "\";s0.liveContent=null;\n"
        "s1.HASREFERENCES=false;s1.lessonId=202;s1.learnedIndex=null;s1.lessonName=\"two\";"
        "s1.liveContent=null;\n"
        "s2.hasReferences=false;s2.id=303;s2.lessonName=\"none\";s2.liveContent=null;\n"
        "s3.hasReferences=false;s3.id=404;s3.learnedIndex=null;s3.lessonName=\"split\";\n"
        "s3.liveContent=null;\n";
    RegexObject regex;
    ASSERT_TRUE(regex.execute(lessonPattern, line));
    ASSERT_EQ(regex.matchCount(), 2);
    EXPECT_EQ(regex.groupText(1, 1), "101");
    EXPECT_EQ(regex.groupText(1, 2), utf8ToCp936("第一课"));
    EXPECT_EQ(regex.groupText(2, 1), "202");
    EXPECT_EQ(regex.groupText(2, 2), "two");
}

// The lambda builds one record with six video URLs; the pattern gives one group per URL in field
// order, an empty URL giving an empty group. The upper-case field name still matches, while
// needKeyTimeValidate=true makes the record give no match.
TEST(RegexObjectCoursePatterns, VideoPattern) {
    auto reply = [](const std::string& flv, const std::string& tail) {
        return "s1." + flv +
               "=\"http://v/1.flv\";s1.flvSdUrl=\"http://v/2.flv\";s1.flvShdUrl=\"\";s1.x=1;"
               "s1.mp4HdUrl=\"http://v/4.mp4\";s1.mp4SdUrl=\"http://v/5.mp4\";"
               "s1.mp4ShdUrl=\"http://v/6.mp4\";s1.needKeyTimeValidate=" +
               tail + ";";
    };
    RegexObject regex;
    ASSERT_TRUE(regex.execute(videoPattern, reply("FLVHDURL", "false")));
    ASSERT_EQ(regex.matchCount(), 1);
    EXPECT_EQ(regex.groupCount(), 6);
    EXPECT_EQ(regex.groupText(1, 1), "http://v/1.flv");
    EXPECT_EQ(regex.groupText(1, 3), "");
    EXPECT_EQ(regex.groupText(1, 6), "http://v/6.mp4");
    ASSERT_TRUE(regex.execute(videoPattern, reply("flvHdUrl", "true")));
    EXPECT_EQ(regex.matchCount(), 0);
    EXPECT_EQ(regex.groupText(1, 4), "");
}

TEST(RegexObjectCoursePatterns, PathologicalSubjectEndsWithoutHanging) {
    // Many partial lessons on one line and no "liveContent=null": every start position
    // has a huge number of ways to fail.
    std::string line;
    for (int i = 0; i < 400; ++i)
        line += "hasReferences id=1; learnedIndex=null lessonName=\"a\"; ";
    RegexObject regex;
    const auto start = std::chrono::steady_clock::now();
    // The run must still report success, with no match, rather than an error.
    EXPECT_TRUE(regex.execute(lessonPattern, line));
    EXPECT_EQ(regex.matchCount(), 0);
    // Generous: a run without limits would take hours.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(RegexObject, GroupPositionInALongMatchEndsWithoutHanging) {
    // A group of a million "a" and a "b", after a million "a" in the same match: a search
    // that compared the group at every earlier place would run for hours.
    const std::string as(1 << 20, 'a');
    // The greedy .* backs off to the c, so the group is the second run of a plus b: x at 0, the
    // first run from 1, c at 2^20 + 1, and the group at 2^20 + 2.
    const std::string subject = "x" + as + "c" + as + "b";
    RegexObject regex;
    ASSERT_TRUE(regex.execute("x.*c(a+b)", subject));
    int position = -1;
    EXPECT_EQ(regex.groupText(1, 1, &position).size(), as.size() + 1);
    EXPECT_EQ(position, static_cast<int>(as.size()) + 2);
}

} // namespace

namespace {

// Runs the lesson pattern on a whole reply after decodeCourseReply: escapes become code page 936
// text, \/ becomes a slash and %u0025 a percent sign, while the literal % signs stay. The chapter
// record s1 lacks the lesson fields, so only the two lessons match.
TEST(RegexObjectCoursePatterns, DecodedCoursePlanReplyGivesEveryLesson) {
    const std::string reply =
        "//#DWR-INSERT\r\n//#DWR-REPLY\r\nvar s0=[];\r\n"
        "var s1={};var s2=[];s0[0]=s1;\r\n"
        "s1.courseId=7;s1.id=7100;s1.lessons=s2;s1.name=\"\\u7B2C1\\u7AE0\";\r\n"
        "var s3={};s2[0]=s3;s3.hasReferences=false;s3.id=11;s3.learnedIndex=null;"
        "s3.lessonName=\"\\u5F00\\u59CB it's\";s3.liveContent=null;\r\n"
        "var s4={};s2[1]=s4;s4.hasReferences=false;s4.id=12;s4.learnedIndex=null;"
        "s4.lessonName=\"50%\\/100%u0025\";s4.liveContent=null;\r\n"
        "dwr.engine._remoteHandleCallback('1','0',s0);\r\n";
    RegexObject regex;
    ASSERT_TRUE(regex.execute(lessonPattern, decodeCourseReply(reply)));
    ASSERT_EQ(regex.matchCount(), 2);
    EXPECT_EQ(regex.groupText(1, 1), "11");
    EXPECT_EQ(regex.groupText(1, 2), utf8ToCp936("开始 it's"));
    EXPECT_EQ(regex.groupText(2, 1), "12");
    EXPECT_EQ(regex.groupText(2, 2), "50%/100%");
}

} // namespace
