/*
 * Builds the course service's call endpoint and its two call bodies, maps a quality number to a
 * file extension, and takes a course's title from its introduction page. The title follows one
 * path: the page becomes UTF-8 according to the charset its reply head, or else its own head,
 * names. Then its first title element is sought in the first 256 KiB, references are decoded and
 * blanks folded. The result is cut to a bound and given back in code page 936, the program's text
 * encoding.
 */
#include "course/CourseProtocol.h"

#include "text/Codepage.h"
#include "text/Text.h"
#include "text/Utf8.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

std::string plainCallEndpoint(std::string_view webHost) {
    std::string endpoint = "http://";
    endpoint += webHost;
    endpoint += plainCallPath;
    return endpoint;
}

std::string courseIdFromAddress(std::string_view address) {
    return textBetween(address, "introduction/", ".htm");
}

std::string coursePlanRequestBody(std::string_view courseId) {
    std::string body =
        "callCount=1&scriptSessionId=${scriptSessionId}190&httpSessionId=&c0-scriptName="
        "PlanNewBean&c0-methodName=getPlanCourseDetail&c0-id=0&c0-param0=string:";
    body += courseId;
    body += "&c0-param1=number:0&c0-param2=null:null&batchId=1234567890123";
    return body;
}

std::string videoInfoRequestBody(std::string_view lessonId, std::string_view courseId) {
    std::string body =
        "callCount=1&scriptSessionId=${scriptSessionId}190&httpSessionId=&c0-scriptName="
        "LessonLearnBean&c0-methodName=getVideoLearnInfo&c0-id=0&c0-param0=string:";
    body += lessonId;
    body += "&c0-param1=string:";
    body += courseId;
    body += "&batchId=1234567890123";
    return body;
}

// Qualities 1 to 3 are ".flv", 4 and 5 ".mp4"; any other number, 0 or 7 alike, falls back to
// quality 6 with ".mp4", so the number returned can differ from the one asked for.
VideoQuality videoQuality(int qualityNumber) {
    if (qualityNumber >= 1 && qualityNumber <= 3) {
        return {qualityNumber, ".flv"};
    }
    if (qualityNumber == 4 || qualityNumber == 5) {
        return {qualityNumber, ".mp4"};
    }
    return {6, ".mp4"};
}

namespace {

// A page's title sits in its head: the rest of a large page is not looked at.
constexpr std::size_t titleSearchBytes = 256 * 1024;
// More than any course's name; the folder made of it is shortened further.
constexpr std::size_t longestTitleBytes = 4096;

std::string lowerAscii(std::string_view text) {
    // The copy keeps every byte in its place, so an offset found in the lowered text points at the
    // same byte of the original, which courseTitleOfPage relies on.
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The value after "charset=" in `text` (lower case), or empty.
std::string charsetIn(std::string_view lowerText) {
    const std::size_t at = lowerText.find("charset=");
    if (at == std::string_view::npos)
        return {};
    // 8 skips "charset=" itself; quotes are passed over and the value ends at the first byte that
    // is not a letter, digit, '-' or '_': `charset="gbk">` gives "gbk".
    std::size_t start = at + 8;
    while (start < lowerText.size() && (lowerText[start] == '"' || lowerText[start] == '\''))
        ++start;
    std::size_t end = start;
    while (end < lowerText.size() && (std::isalnum(static_cast<unsigned char>(lowerText[end])) ||
                                      lowerText[end] == '-' || lowerText[end] == '_'))
        ++end;
    return std::string(lowerText.substr(start, end - start));
}

std::string contentTypeCharset(std::string_view replyHead) {
    const std::string head = lowerAscii(replyHead);
    // The leading line break keeps the status line from matching and takes only a header at a
    // line's start; with no later line break, `end` is npos and the substring runs to the head's
    // end.
    const std::size_t line = head.find("\ncontent-type:");
    if (line == std::string::npos)
        return {};
    const std::size_t end = head.find('\n', line + 1);
    return charsetIn(std::string_view(head).substr(line, end - line));
}

bool isChineseCharset(std::string_view charset) {
    return charset == "gbk" || charset == "gb2312" || charset == "gb18030" || charset == "cp936" ||
           charset == "x-gbk" || charset == "euc-cn";
}

// The page's text in UTF-8.
std::string pageAsUtf8(std::string_view page, std::string_view replyHead) {
    std::string charset = contentTypeCharset(replyHead);
    // Without a charset in the reply head, one named in the page's own first 256 KiB (a meta tag)
    // is used.
    if (charset.empty())
        charset = charsetIn(lowerAscii(page.substr(0, std::min(page.size(), titleSearchBytes))));
    // A Chinese charset is converted; a declared UTF-8 is kept as is; any other or none keeps the
    // page only if it is valid UTF-8, else it is read as code page 936.
    if (isChineseCharset(charset) ||
        (charset != "utf-8" && charset != "utf8" && !isValidUtf8(page)))
        return cp936ToUtf8(page);
    return std::string(page);
}

// The character a reference after "&" stands for, and the reference's length up to and
// with its ";"; nothing for a text that is no reference.
std::optional<std::pair<std::string, std::size_t>> characterReference(std::string_view text) {
    const std::size_t semicolon = text.find(';');
    // Bounds the name to 10 bytes, enough for "#x10FFFF"; "amp;rest" gives "&" with length 4.
    if (semicolon == std::string_view::npos || semicolon > 10)
        return std::nullopt;
    const std::string_view name = text.substr(0, semicolon);
    static const std::pair<std::string_view, std::string_view> named[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
    };
    for (auto [entity, character] : named) {
        if (name == entity)
            return std::pair(std::string(character), semicolon + 1);
    }
    if (name.size() < 2 || name[0] != '#')
        return std::nullopt;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t codePoint = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, hex ? 16 : 10);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    // Zero, values past U+10FFFF and surrogate halves become U+FFFD rather than bytes no encoder
    // accepts; from_chars already refused signs and values overflowing 32 bits.
    if (codePoint == 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        codePoint = 0xFFFD;
    std::string character;
    appendUtf8(character, codePoint);
    return std::pair(std::move(character), semicolon + 1);
}

// References decoded, blanks (line breaks and tabs among them) folded into one, the ends
// trimmed.
std::string cleanTitle(std::string_view raw) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '&') {
            if (const auto reference = characterReference(raw.substr(i + 1))) {
                decoded += reference->first;
                // `i` lands on the ';' and the loop's ++i moves past it; an '&' that starts no
                // reference is kept as written.
                i += reference->second;
                continue;
            }
        }
        decoded += raw[i];
    }
    std::string folded;
    // A decoded "&nbsp;" is a plain space here, so it folds and trims like any other blank; blanks
    // before the first character are dropped because `folded` is still empty.
    for (const char c : decoded) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
        if (!blank)
            folded += c;
        else if (!folded.empty() && folded.back() != ' ')
            folded += ' ';
    }
    while (!folded.empty() && folded.back() == ' ')
        folded.pop_back();
    return folded;
}

} // namespace

std::string courseTitleOfPage(std::string_view page, std::string_view replyHead) {
    const std::string text = pageAsUtf8(page, replyHead);
    const std::string lower = lowerAscii(std::string_view(text).substr(0, titleSearchBytes));
    const std::size_t open = lower.find("<title");
    if (open == std::string::npos)
        return {};
    const std::size_t start = lower.find('>', open);
    // When '>' is missing the search starts at `open` only to stay valid; the check below returns
    // empty either way.
    const std::size_t close = lower.find("</title", start == std::string::npos ? open : start);
    if (start == std::string::npos || close == std::string::npos)
        return {};
    std::string title = cleanTitle(std::string_view(text).substr(start + 1, close - start - 1));
    if (title.size() > longestTitleBytes)
        title.resize(longestTitleBytes); // a cut character is made "?" below
    return utf8ToCp936(title);
}
