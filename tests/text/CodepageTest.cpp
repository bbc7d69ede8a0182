#include "text/Codepage.h"
#include "text/CodepageMapped.h"
#include "text/Utf8.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Codepage, ConvertsBothWaysThroughUtf16) {
    const struct {
        std::string cp936;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"abc\r\n", u"abc\r\n"},
        {"\xD2\xFD\xBA\xC5", u"引号"},
        {"\xA1\xAF", u"\u2019"},
        {"\xA1\xA1", u"\u3000"},
        {"\x80", u"\u20AC"},
        {"x\xBD\xE2\xCE\xF6y", u"x解析y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp936ToUtf16(c.cp936), c.utf16) << c.cp936;
        EXPECT_EQ(utf16ToCp936(c.utf16), c.cp936) << c.cp936;
    }
}

TEST(Codepage, InvalidBytesBecomeReplacementCharacterKeepingAsciiNeighbours) {
    // 0xFF cannot lead; 0x81 before a quote cannot start a pair; 0xA2 0xE3 is well formed
    // but unassigned; a lone lead byte at the end.
    EXPECT_EQ(cp936ToUtf16("a\xFF"
                           "b"),
              u"a\uFFFDb");
    EXPECT_EQ(cp936ToUtf16("\x81\"x"), u"\uFFFD\"x");
    EXPECT_EQ(cp936ToUtf16("\xA2\xE3z"), u"\uFFFDz");
    EXPECT_EQ(cp936ToUtf16("z\xB0"), u"z\uFFFD");
}

// A record's room is measured before it is filled: the count is the conversion's length
// for well-formed, invalid and long texts alike.
TEST(Codepage, Utf16LengthIsTheConversionsLength) {
    for (const std::string& text :
         {std::string(), std::string("abc\r\n"), std::string("x\xBD\xE2\xCE\xF6y"),
          std::string("a\xFF"
                      "b\x81\"x\xA2\xE3z\xB0"),
          std::string(300, 'a') + std::string(40, '\xBD')})
        EXPECT_EQ(cp936Utf16Length(text), cp936ToUtf16(text).size()) << text;
}

TEST(Codepage, CharactersWithoutEquivalentBecomeQuestionMarks) {
    EXPECT_EQ(utf16ToCp936(u"a\u0E01b"), "a?b");     // Thai has no CP936 form
    EXPECT_EQ(utf16ToCp936(u"a\U0001F600b"), "a?b"); // outside the BMP: one '?'
    EXPECT_EQ(utf16ToCp936(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
    EXPECT_EQ(utf16ToCp936(std::u16string(1, char16_t(0xDC00))), "?");
    EXPECT_EQ(utf16ToCp936(u"\uFFFD"), "?");
}

TEST(Codepage, CombiningMarksComposeWhereTheCodePageHasTheCharacter) {
    const struct {
        std::u16string utf16;
        std::string cp936;
    } cases[] = {
        {u"e\u0301", "\xA8\xA6"}, // é
        {u"caf\u00E9 cafe\u0301", "caf\xA8\xA6 caf\xA8\xA6"},
        {u"u\u0308\u0304", "\xA8\xB5"},  // ǖ through ü
        {u"\u00FC\u030C", "\xA8\xB7"},   // ǚ
        {u"\u0415\u0308", "\xA7\xA7"},   // Ё
        {u"\u304B\u3099", "\xA4\xAC"},   // が
        {u"=\u0338", "\xA1\xD9"},        // ≠
        {u"a\u0302", "a?"},              // â is not in the code page
        {u"e\u0301\u0301", "\xA8\xA6?"}, // one mark composes, the next cannot
        {u"E\u0301", "E?"},              // no upper-case pinyin letters
        {u"\u0301e", "?e"},              // a mark before its letter stays alone
        {u"\U0001F600\u0301", "??"},     // nothing composes with a surrogate
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf16ToCp936(c.utf16), c.cp936) << cp936ToUtf8(c.cp936);
    EXPECT_EQ(utf8ToCp936("e\xCC\x81"), "\xA8\xA6");
}

TEST(Codepage, Utf8LiteralsAndMalformedUtf8) {
    EXPECT_EQ(utf8ToCp936("解析失败"), "\xBD\xE2\xCE\xF6\xCA\xA7\xB0\xDC");
    EXPECT_EQ(cp936ToUtf8("\xBD\xE2\xCE\xF6"), "解析");
    EXPECT_EQ(utf8ToCp936("a\xC3("), "a?(");
    EXPECT_EQ(utf8ToCp936("\xED\xA0\x80"), "???"); // an encoded surrogate is malformed
    EXPECT_EQ(cp936ToUtf8("\xFF"), "\xEF\xBF\xBD");
}

TEST(Utf8, OnlyWellFormedSequencesAreValid) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"ascii", true},
        {"\xE4\xB8\xAD\xE6\x96\x87", true}, // 中文
        {"\xF0\x9F\x98\x80", true},         // U+1F600
        {"\xC0\x80", false},                // an over-long NUL
        {"\xE0\x80\xAF", false},            // an over-long "/"
        {"\xED\xA0\x80", false},            // a surrogate
        {"\xF4\x90\x80\x80", false},        // beyond U+10FFFF
        {"\xE4\xB8", false},                // cut off by the end
        {"a\x80"
         "b",
         false},              // a stray continuation byte
        {"\xE4x\xAD", false}, // a missing continuation byte
    };
    for (auto [text, valid] : cases)
        EXPECT_EQ(isValidUtf8(text), valid) << testing::PrintToString(std::string(text));
    // A malformed sequence is one U+FFFD of one byte, so that decoding moves on.
    const Utf8Step step = decodeUtf8At("\xE4x", 0);
    EXPECT_FALSE(step.valid);
    EXPECT_EQ(step.codePoint, U'\uFFFD');
    EXPECT_EQ(step.length, 1u);
    EXPECT_EQ(decodeUtf8At("a\xE4\xB8\xAD", 1).codePoint, U'中');
}

TEST(Codepage, UnitOffsetsMapToTheBytesOfTheirCharacters) {
    // a, 解, 0xFF alone, b, 0x81 alone before a quote, the quote
    const std::string text = "a\xBD\xE2\xFF"
                             "b\x81\"";
    EXPECT_EQ(cp936ToUtf16(text), u"a解\uFFFDb\uFFFD\"");
    Cp936UnitWalk walk(text);
    std::vector<std::size_t> offsets;
    for (const std::size_t unit : {0, 1, 2, 2, 3, 4, 5, 6, 9, 1})
        offsets.push_back(walk.byteOffsetOf(unit));
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 3, 4, 5, 6, 7, 7, 1}));

    // runs of ASCII crossed in steps of eight stop at the first two-byte character
    const std::string mixed = std::string(13, 'x') + "\xBD\xE2" + std::string(9, 'y') + "\xB0";
    Cp936UnitWalk mixedWalk(mixed);
    offsets.clear();
    for (const std::size_t unit : {12, 13, 14, 22, 23, 24})
        offsets.push_back(mixedWalk.byteOffsetOf(unit));
    EXPECT_EQ(offsets, (std::vector<std::size_t>{12, 13, 15, 23, 24, 25}));
    EXPECT_EQ(cp936ToUtf16(mixed).size(), 24u);
}

TEST(Codepage, ConvertsOnSeveralThreadsAtOnce) {
    auto work = [] {
        for (int i = 0; i < 2000; ++i) {
            if (utf16ToCp936(cp936ToUtf16("\xBD\xE2\xCE\xF6")) != "\xBD\xE2\xCE\xF6")
                return false;
        }
        return true;
    };
    bool first = false;
    bool second = false;
    std::thread a([&] { first = work(); });
    std::thread b([&] { second = work(); });
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

} // namespace
