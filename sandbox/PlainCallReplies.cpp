#include "sandbox/PlainCallReplies.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::string_view lineEnd = "\r\n";
// Every reply, the error reply included, opens with these two marker lines before any statement.
constexpr std::string_view replyHeader = "//#DWR-INSERT\r\n//#DWR-REPLY\r\n";

// Decodes one UTF-8 sequence at `i`; an invalid byte gives U+FFFD and moves on by one.
// The bundled course service shares no code with the program it stands in for, so that a
// fault in the program's reading of UTF-8 is not hidden by the same fault in the service.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    // Bytes are read as unsigned char so that comparisons with 0x80 and the masks hold for high
    // bytes even where char is signed.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The sequence needs bytes i..i+extra, so i+extra must be a valid index: with a size of 3, a
    // lead at 1 with two extra bytes gives 1+2=3 >= 3, and the cut-off sequence yields U+FFFD.
    if (i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        // Each extra byte must be of the form 10xxxxxx; on a mismatch only the lead is skipped, so
        // the offending byte is read again as a lead on the next call.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    // A four-byte lead can carry up to 21 bits, so values above U+10FFFF are replaced here.
    return cp > 0x10FFFF ? 0xFFFD : cp;
}

void appendUnitEscape(std::string& out, unsigned unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", unit & 0xFFFF);
    out += escape;
}

std::string_view withoutTypePrefix(std::string_view value) {
    // At most one prefix is removed: "string:abc" gives "abc", "number:5" gives "5", and any other
    // value passes unchanged.
    for (std::string_view prefix : {"string:", "number:"}) {
        if (value.substr(0, prefix.size()) == prefix) {
            return value.substr(prefix.size());
        }
    }
    return value;
}

// The batch id echoed in the reply's callback line: digits only, so nothing of the
// request can end up as script.
std::string echoedBatchId(const PlainCall& call) {
    // An empty id, one of more than 20 characters or one with any non-digit, such as "12a", is
    // echoed as "0".
    if (call.batchId.empty() || call.batchId.size() > 20 ||
        call.batchId.find_first_not_of("0123456789") != std::string::npos) {
        return "0";
    }
    return call.batchId;
}

std::string callbackLine(const PlainCall& call, std::string_view result) {
    // `result` is the name of the object the reply built, such as "s0".
    return "dwr.engine._remoteHandleCallback('" + echoedBatchId(call) + "','0'," +
           std::string(result) + ");\r\n";
}

std::string objectName(std::size_t number) {
    return "s" + std::to_string(number);
}

std::string videoAddress(std::string_view host, std::string_view courseId,
                         const SampleLesson& lesson, int quality, std::string_view query) {
    // The query is appended after the path, such as "?sign=3", and the quotes make the address a
    // script string literal.
    return "\"http://" + std::string(host) +
           CourseSandbox::videoPath(courseId, lesson.id, quality) + std::string(query) + "\"";
}

} // namespace

PlainCall parsePlainCallBody(std::string_view body) {
    PlainCall call;
    while (!body.empty()) {
        // A field ends at the first "&", CR or LF; a "\r\n" pair leaves an empty field between
        // them, which has no "=" and is skipped.
        const std::size_t end = body.find_first_of("&\r\n");
        const std::string_view field = body.substr(0, end);
        // After the last field the body becomes empty, which ends the loop.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = field.substr(0, equals);
        const std::string_view value = field.substr(equals + 1);
        // A field that occurs twice keeps its last value.
        if (name == "c0-scriptName") {
            call.scriptName = value;
        } else if (name == "c0-methodName") {
            call.methodName = value;
        } else if (name == "c0-param0") {
            call.param0 = withoutTypePrefix(value);
        } else if (name == "c0-param1") {
            call.param1 = withoutTypePrefix(value);
        } else if (name == "batchId") {
            call.batchId = value;
        }
    }
    return call;
}

std::string scriptEscaped(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() * 2);
    std::size_t i = 0;
    while (i < utf8.size()) {
        const char32_t cp = nextCodePoint(utf8, i);
        // Control characters, DEL, both quote characters and the backslash are escaped along with
        // everything outside ASCII.
        if (cp >= 0x20 && cp < 0x7F && cp != '"' && cp != '\'' && cp != '\\') {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            appendUnitEscape(out, static_cast<unsigned>(cp));
        } else {
            // Code points above U+FFFF become a surrogate pair: U+1F600 gives v=0xF600, so the
            // units are 0xD800+0x3D=D83D and 0xDC00+0x200=DE00.
            const char32_t v = cp - 0x10000;
            appendUnitEscape(out, 0xD800 + static_cast<unsigned>(v >> 10));
            appendUnitEscape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        }
    }
    return out;
}

// The plan is a list of chapters of up to ten lessons each: s0 is the chapter array,
// each chapter is followed by its lesson array and lesson records, one record a line.
// Fields stand in alphabetical order, as the platform writes them.
std::string coursePlanReply(const PlainCall& call, std::string_view courseId,
                            const std::vector<SampleLesson>& lessons) {
    // With 23 lessons the chapters hold 10, 10 and 3.
    constexpr std::size_t lessonsPerChapter = 10;
    const std::string course(courseId);
    std::string reply(replyHeader);
    reply += "var s0=[];";
    reply += lineEnd;
    // s0 is the chapter array, so names count from s1: each chapter takes two names and then one
    // per lesson.
    std::size_t next = 1;
    std::size_t chapterIndex = 0;
    for (std::size_t start = 0; start < lessons.size(); start += lessonsPerChapter) {
        const std::string chapter = objectName(next++);
        const std::string lessonArray = objectName(next++);
        // A chapter id is the course id followed by 100 plus the chapter index, such as 1455026100
        // for the first chapter of 1455026.
        const std::string chapterId = course + std::to_string(100 + chapterIndex);
        reply += "var " + chapter + "={};var " + lessonArray + "=[];s0[" +
                 std::to_string(chapterIndex) + "]=" + chapter + ";\r\n";
        // The chapter name is 第N章 with a one-based N, escaped like any other text.
        reply += chapter + ".contentId=null;" + chapter + ".courseId=" + course + ";" + chapter +
                 ".id=" + chapterId + ";" + chapter + ".lessons=" + lessonArray + ";" + chapter +
                 ".name=\"" + scriptEscaped("第" + std::to_string(chapterIndex + 1) + "章") +
                 "\";" + chapter + ".position=" + std::to_string(chapterIndex) + ";\r\n";
        const std::size_t end = std::min(lessons.size(), start + lessonsPerChapter);
        for (std::size_t k = start; k < end; ++k) {
            const SampleLesson& lesson = lessons[k];
            const std::string s = objectName(next++);
            // The index in the lesson array is counted within the chapter, while position and
            // contentId are counted across the course: the lesson at k=12 is entry 2 of the second
            // chapter, has position 12 and contentId 880013; a lesson without video has
            // contentType 6 and a null contentId.
            reply += "var " + s + "={};" + lessonArray + "[" + std::to_string(k - start) +
                     "]=" + s + ";" + s + ".anchorQuestions=null;" + s + ".chapterId=" + chapterId +
                     ";" + s + ".contentId=" +
                     (lesson.hasVideo ? std::to_string(k + 880001) : std::string("null")) + ";" +
                     s + ".contentType=" + (lesson.hasVideo ? "1" : "6") + ";" + s +
                     ".courseId=" + course + ";" + s + ".hasReferences=false;" + s +
                     ".id=" + lesson.id + ";" + s + ".isTestChecked=false;" + s +
                     ".learnedIndex=null;" + s + ".lessonName=\"" + scriptEscaped(lesson.nameUtf8) +
                     "\";" + s + ".liveContent=null;" + s + ".position=" + std::to_string(k) + ";" +
                     s + ".termId=null;\r\n";
        }
        ++chapterIndex;
    }
    // The callback hands over the chapter array s0.
    reply += callbackLine(call, "s0");
    return reply;
}

std::string videoInfoReply(const PlainCall& call, std::string_view host, std::string_view courseId,
                           const SampleLesson& lesson, std::string_view addressQuery) {
    // The qualities follow videoPath: 1 to 3 are the flv fields (Hd, Sd, Shd) and 4 to 6 the mp4
    // fields in the same order.
    const auto address = [&](int quality) {
        return lesson.hasVideo ? videoAddress(host, courseId, lesson, quality, addressQuery)
                               : std::string("null");
    };
    std::string reply(replyHeader);
    reply += "var s0={};var s1={};s0.courseId=" + std::string(courseId) +
             ";s0.lessonId=" + lesson.id + ";s0.videoLearnDto=s1;\r\n";
    // A lesson with video always reports a duration of 1800; one without video gets null here as
    // well.
    reply += "s1.duration=" + std::string(lesson.hasVideo ? "1800" : "null") +
             ";s1.flvHdUrl=" + address(1) + ";s1.flvSdUrl=" + address(2) +
             ";s1.flvShdUrl=" + address(3) + ";s1.isEncrypt=false;s1.lessonId=" + lesson.id +
             ";s1.mp4HdUrl=" + address(4) + ";s1.mp4SdUrl=" + address(5) +
             ";s1.mp4ShdUrl=" + address(6) +
             ";s1.needKeyTimeValidate=false;s1.videoImgUrl=null;\r\n";
    reply += callbackLine(call, "s0");
    return reply;
}

std::string plainCallErrorReply(const PlainCall& call, std::string_view message) {
    std::string reply(replyHeader);
    // The message is escaped so that a quote in it cannot end the script string early.
    reply += "dwr.engine._remoteHandleException('" + echoedBatchId(call) +
             "','0',{javaClassName:\"java.lang.Throwable\",message:\"" + scriptEscaped(message) +
             "\"});\r\n";
    return reply;
}
