/*
 * Checks the text decoders against tables of inputs and the exact bytes they must give: the two
 * reply decoders, which must agree on every row, the percent unescaper, the hex reader, the two
 * wide-byte readers and the strict percent decoder for user and password. Each row goes through
 * its function and is compared with EXPECT_EQ, with the row's name or input streamed into the
 * message so a failing row identifies itself. Expected outputs are code page 936 bytes, so a
 * character with no single equivalent there comes out as "?".
 */
#include "text/Decode.h"
#include "text/Codepage.h"
#include "text/PercentEscapes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

const std::string zhong = "\xD6\xD0"; // U+4E2D in code page 936

// One row of the shared table; name goes into the failure message because the reply itself may
// hold unprintable bytes.
struct DecodeCase {
    const char* name;
    std::string reply;
    std::string expected;
};

// Both decoders behave alike: the script step, or when it fails the percent escapes.
TEST(DecodeReply, UndoesEscapesLikeTheScriptEngine) {
    // Rows cover each escape form, the handling of CR and LF, the fallback to percent escapes when
    // the script step fails, and characters with no single code page 936 form; the surrogate pair
    // row, for example, gives one "?" followed by x.
    const DecodeCase cases[] = {
        {"unicode escapes", "\\u0041\\u0042", "AB"},
        {"lower-case digits", "\\u4e2d", zhong},
        {"line breaks kept", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"reply's own placeholder", "x{$}y", "x\r\ny"},
        {"apostrophe", "it's", "it's"},
        {"right quotation mark", "it\xA1\xAFs", "it's"},
        {"escaped right quotation mark", "it%u2019s", "it's"},
        {"leading lone CR dropped", "\rab\\u0041", "abA"},
        {"lone CR elsewhere: fallback", "a\rb\\u0041\\/", "a\rbA\\/"},
        {"lone LF: fallback keeps it", "a\nb%u0041", "a\nbA"},
        {"escaped slash", "http:\\/\\/h\\/v.mp4", "http://h/v.mp4"},
        {"hex escape", "\\x41\\x4a", "AJ"},
        {"malformed hex escape", "\\x4G", "x4G"},
        {"malformed unicode escape", "\\u12", "%u12"},
        {"upper-case U is no escape", "\\U0041", "U0041"},
        {"non-escape character", "\\q\\%", "q%"},
        {"doubled backslash", "a\\\\b", "a\\b"},
        {"control escapes", "\\t\\v\\b", "\t\v\b"},
        {"octal escapes", "\\101\\1018\\477", "AA8'7"},
        {"decimal digits after backslash", "\\8\\9", "89"},
        {"zero character ends the text", "ab\\0cd", "ab"},
        {"step giving nothing: fallback", "%u0000cd", "cd"},
        {"trailing backslash: fallback", "abc\\", "abc\\"},
        {"percent escapes", "%41%u4E2D%zz 50%", "A" + zhong + "%zz 50%"},
        {"full-width comma", "%uFF0C", "\xA3\xAC"},
        {"two-byte text kept", zhong + "\\u0041", zhong + "A"},
        {"no equivalent in the code page", "\\u0E01", "?"},
        {"surrogate pair", "\\ud83d\\ude00x", "?x"},
        {"letter and combining mark", "caf\\u0065\\u0301", "caf\xA8\xA6"},
        {"empty reply", "", ""},
    };
    // Both decoders get the same reply and the same expected text, so any difference between them
    // fails under the row's name.
    for (const auto& c : cases) {
        EXPECT_EQ(decodeCourseReply(c.reply), c.expected) << c.name;
        EXPECT_EQ(decodeVideoReply(c.reply), c.expected) << c.name;
    }
}

// A byte that is not valid code page 936 becomes "?" and decoding goes on after it: in the first
// check \xFF and \x81 each give one "?", while the escape between them still gives A.
TEST(DecodeReply, InvalidBytesDoNotBreakDecoding) {
    EXPECT_EQ(decodeVideoReply("a\xFF\\u0041\x81\"b"), "a?A?\"b");
    EXPECT_EQ(decodeVideoReply("x\xB0"), "x?");
    // found by fuzzing: a zero byte went through the fallback into the text
    EXPECT_EQ(decodeVideoReply(std::string("\0\x02", 2)), "");
    // The length 9 lets the embedded zero byte reach the decoder; everything from that byte on is
    // dropped, so the escape after it never shows up.
    EXPECT_EQ(decodeCourseReply(std::string("ab\0\\u0041", 9)), "ab");
}

// unescapePercent alone decodes only %XX with two hex digits and %uXXXX with four; shorter or
// invalid forms stay literal, e.g. "%%41" keeps the first % and turns the second into A, and zero
// characters are dropped.
TEST(UnescapePercent, DecodesExactlyTheUnescapeForms) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"a%41b", "aAb"},
        {"50%", "50%"},
        {"%u0041x", "Ax"},
        {"%uFF0C", "\xA3\xAC"},
        {"%u00E9", "\xA8\xA6"},
        {"%u4e2d", zhong},
        {"%zz%4", "%zz%4"},
        {"%u12", "%u12"},
        {"%u004G", "%u004G"},
        {"%%41", "%A"},
        {"%00x%u0000y", "xy"},
        {"\\/", "\\/"},
        {"%uD83D", "?"},
        {zhong + "%41", zhong + "A"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unescapePercent(c.text), c.expected) << c.text;
}

// Any byte that is not a hex digit counts as digit 0, so "1G" reads as 0x10, and digits beyond
// sixteen wrap the value, so the 17-digit input keeps only its final 1.
TEST(HexToNumber, ReadsEitherCaseAndCountsOtherBytesAsZero) {
    EXPECT_EQ(hexToNumber("ff"), 255);
    EXPECT_EQ(hexToNumber("FF"), 255);
    EXPECT_EQ(hexToNumber("4e2D"), 0x4E2D);
    EXPECT_EQ(hexToNumber(""), 0);
    EXPECT_EQ(hexToNumber("1G"), 0x10);
    EXPECT_EQ(hexToNumber("G"), 0);
    EXPECT_EQ(hexToNumber("7FFFFFFFFFFFFFFF"), INT64_MAX);
    EXPECT_EQ(hexToNumber("10000000000000001"), 1); // wraps instead of overflowing
}

// Reads little-endian 16-bit units up to the first zero unit or a dangling odd byte, then converts
// to code page 936; the second combining-mark check shows that anything after the zero unit is
// ignored.
TEST(WideBytes, StopAtTheFirstZeroUnit) {
    EXPECT_EQ(wideBytesToText({0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), "A");
    EXPECT_EQ(wideBytesToText({0x41, 0x00, 0x42, 0x00}), "AB");
    EXPECT_EQ(wideBytesToText({0x41, 0x00, 0x42}), "A");
    EXPECT_EQ(wideBytesToText({0x2D, 0x4E}), zhong);
    // a letter and a combining mark become the precomposed letter: é is A8 A6
    EXPECT_EQ(wideBytesToText({0x65, 0x00, 0x01, 0x03}), "\xA8\xA6");
    EXPECT_EQ(wideBytesToText({0x65, 0x00, 0x01, 0x03, 0x00, 0x00, 0x01, 0x03}), "\xA8\xA6");
    EXPECT_EQ(wideBytesToText({}), "");
}

// Like wideBytesToText, but a leading FF FE is skipped rather than read as a character; a zero
// unit still ends the text and an odd trailing byte is dropped.
TEST(UnicodeBytes, ReadAsUtf16WithoutByteOrderMark) {
    EXPECT_EQ(unicodeBytesToText({0xFF, 0xFE, 0x41, 0x00, 0x2D, 0x4E}), "A" + zhong);
    EXPECT_EQ(unicodeBytesToText({0x41, 0x00, 0x42, 0x00, 0x43}), "AB");
    EXPECT_EQ(unicodeBytesToText({0x41, 0x00, 0x00, 0x00, 0x42, 0x00}), "A");
    EXPECT_EQ(unicodeBytesToText({}), "");
    EXPECT_EQ(unicodeBytesToText({0x75, 0x00, 0x08, 0x03, 0x0C, 0x03}), "\xA8\xB7"); // ǚ
}

} // namespace

// The strict escapes of a user and password: a "%" that starts no two hex digits is no
// text at all, rather than a password that quietly differs from the one typed.
TEST(PercentDecoded, TurnsEscapesIntoBytesAndRefusesBrokenOnes) {
    // std::nullopt marks a refused input: a trailing %, a single hex digit, or a non-hex digit. A
    // valid %00 gives a real zero byte, whereas unescapePercent drops it.
    const struct {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"plain", "plain"},
        {"p%40ss%3Aword", "p@ss:word"},
        {"%e4%b8%ad", "\xe4\xb8\xad"},
        {"%00", std::string(1, '\0')},
        {"", ""},
        {"100%", std::nullopt},
        {"a%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%4g", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentDecoded(c.text), c.decoded) << c.text;
}
