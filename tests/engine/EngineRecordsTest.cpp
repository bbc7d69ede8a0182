// The engine's side of the two records, checked against the system's own record classes:
// what the system lays out, the engine must read, and what the engine writes, the system
// must read back.

#include "contract/dlengine.h"
#include "download/TaskInfoRecord.h"
#include "download/TaskParamRecord.h"
#include "engine/TaskReport.h"
#include "engine/TaskRequest.h"
#include "engine/Utf16.h"
#include "text/Codepage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Lays each UTF-16 code unit out little-endian, low byte first, so units({0xD83D}) gives the bytes
// 0x3D, 0xD8, the layout the record fields use.
std::vector<unsigned char> units(std::initializer_list<char16_t> text) {
    std::vector<unsigned char> bytes;
    for (char16_t u : text) {
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    return bytes;
}

// utf16leFieldToUtf8 stops at the first zero unit, or at the field's end when there is none. An
// unpaired surrogate, high or low, becomes U+FFFD (EF BF BD in UTF-8). A final odd byte is
// dropped: {'a', 0, 'b'} is one whole unit 0x0061 plus a lone byte.
TEST(EngineUtf16, FieldsDecodeUpToTheirTerminatorOrTheirEnd) {
    struct Case {
        const char* what;
        std::vector<unsigned char> field;
        std::string utf8;
    } cases[] = {
        {"ascii with terminator", units({u'a', u'b', 0, u'x'}), "ab"},
        {"chinese", units({u'视', u'频'}), "视频"},
        {"surrogate pair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {"lone high surrogate at the end", units({u'a', 0xD83D}), "a\xEF\xBF\xBD"},
        {"lone low surrogate", units({0xDE00, u'b'}),
         "\xEF\xBF\xBD"
         "b"},
        {"odd trailing byte ignored", {'a', 0, 'b'}, "a"},
    };
    // The size passed is the field's length in bytes, not in units.
    for (const Case& c : cases)
        EXPECT_EQ(utf16leFieldToUtf8(c.field.data(), c.field.size()), c.utf8) << c.what;
}

// The limit counts UTF-16 units. With a limit of 3, "ab" takes two units and the emoji's pair
// would need two more, so the whole pair is left out rather than half of it. The invalid byte 0xFF
// becomes U+FFFD and encoding goes on after it.
TEST(EngineUtf16, EncodingStopsAtTheLimitWithoutSplittingAPair) {
    EXPECT_EQ(utf8ToUtf16le("视频", 8), units({u'视', u'频'}));
    EXPECT_EQ(utf8ToUtf16le("ab\xF0\x9F\x98\x80", 3), units({u'a', u'b'}));
    EXPECT_EQ(utf8ToUtf16le("a\xFF"
                            "b",
                            8),
              units({u'a', 0xFFFD, u'b'}));
}

// The system lays out names and folders in CP936. readTaskRequest hands them back as UTF-8. The
// three trailing flags map, in order, to givenAddressOnly, noSmartNaming and useResume.
TEST(EngineRecords, ReadsWhatTheSystemLaysOut) {
    TaskParamRecord param;
    ASSERT_NE(param.defineFields("http://127.0.0.1:8/v.mp4", "http://ref/", "a=1; b=2",
                                 utf8ToCp936("第1课 视频.mp4"), utf8ToCp936("/tmp/下载/"), true,
                                 true, false),
              nullptr);
    const TaskRequest request = readTaskRequest(param.baseAddress());
    EXPECT_EQ(request.url, "http://127.0.0.1:8/v.mp4");
    EXPECT_EQ(request.referrer, "http://ref/");
    EXPECT_EQ(request.cookies, "a=1; b=2");
    EXPECT_EQ(request.fileName, "第1课 视频.mp4");
    EXPECT_EQ(request.folder, "/tmp/下载/");
    EXPECT_TRUE(request.givenAddressOnly);
    EXPECT_TRUE(request.noSmartNaming);
    EXPECT_FALSE(request.useResume);

    // Given only an address, defineFields leaves givenAddressOnly and noSmartNaming off, useResume
    // on, and the referrer empty.
    param.defineFields("http://h/v");
    const TaskRequest defaults = readTaskRequest(param.baseAddress());
    EXPECT_FALSE(defaults.givenAddressOnly);
    EXPECT_FALSE(defaults.noSmartNaming);
    EXPECT_TRUE(defaults.useResume);
    EXPECT_TRUE(defaults.referrer.empty());
}

// A 300-character name comes back as its first 260 characters. With no terminator inside the
// field, reading stops at the field's end and does not run into the next field.
TEST(EngineRecords, AnOverlongNameWithoutTerminatorIsReadToTheFieldsEnd) {
    TaskParamRecord param;
    param.defineFields("http://h/v", {}, {}, std::string(300, 'n'), "/tmp/");
    EXPECT_EQ(readTaskRequest(param.baseAddress()).fileName, std::string(260, 'n'));
}

// writeTaskReport turns the UTF-8 name back into CP936. Both sizes exceed 2^32 (5,000,000,000 and
// 1,234,567,890,123), so they only survive as 64-bit fields. activeSources is read back as
// availableSources, and originInUse as originSource.
TEST(EngineRecords, TheSystemReadsWhatTheEngineWrites) {
    TaskInfoRecord info;
    ASSERT_NE(info.defineFields(), nullptr);
    TaskReport report;
    report.state = DLENGINE_STATE_FAILED;
    report.failureCode = DLENGINE_FAILURE_NOT_FOUND;
    report.fileName = "第2课.mp4";
    report.totalSize = 5'000'000'000;
    report.downloadedBytes = 1'234'567'890'123;
    report.progress = 0.25f;
    report.totalSources = 8;
    report.activeSources = 3;
    report.originBytes = 77;
    report.speed = 262144;
    report.originInUse = true;
    report.fileCreated = 1;
    writeTaskReport(info.baseAddress(), report);
    EXPECT_EQ(info.state(), DLENGINE_STATE_FAILED);
    EXPECT_EQ(info.failureCode(), DLENGINE_FAILURE_NOT_FOUND);
    EXPECT_EQ(info.fileName(), utf8ToCp936("第2课.mp4"));
    EXPECT_EQ(info.totalSize(), 5'000'000'000);
    EXPECT_EQ(info.downloadedBytes(), 1'234'567'890'123);
    EXPECT_FLOAT_EQ(info.progress(), 0.25f);
    EXPECT_EQ(info.totalSources(), 8);
    EXPECT_EQ(info.availableSources(), 3);
    EXPECT_EQ(info.originBytes(), 77);
    EXPECT_EQ(info.speed(), 262144);
    EXPECT_TRUE(info.originSource());
    EXPECT_EQ(info.createFile(), 1);
    // The reserved tail after the last field stays untouched.
    const std::uint8_t* base = info.baseAddress();
    // Bytes from the end of the four-byte file-created field up to the record's size stay at the
    // zero that defineFields left.
    for (int i = DLENGINE_INFO_FILE_CREATED + 4; i < DLENGINE_INFO_SIZE; ++i)
        ASSERT_EQ(base[i], 0) << i;
}

// The 0xAA fill shows every byte the writer touches. A 400-character name is cut to 259
// characters, units 0 to 258. Unit 259 holds a two-byte zero terminator, and the byte at the
// field's end keeps its 0xAA.
TEST(EngineRecords, ALongReportedNameKeepsItsTerminatorInsideTheField) {
    std::vector<unsigned char> record(DLENGINE_INFO_SIZE, 0xAA);
    TaskReport report;
    report.fileName = std::string(400, 'x');
    writeTaskReport(record.data(), report);
    EXPECT_EQ(record[DLENGINE_INFO_FILE_NAME + 2 * 258], 'x');
    EXPECT_EQ(record[DLENGINE_INFO_FILE_NAME + 2 * 259], 0);
    EXPECT_EQ(record[DLENGINE_INFO_FILE_NAME + 2 * 259 + 1], 0);
    EXPECT_EQ(record[DLENGINE_INFO_FILE_NAME + DLENGINE_INFO_FILE_NAME_SIZE],
              0xAA); // "szReserved0" after the name is not written
}

// Only http and https are accepted, in any letter case. A line break is refused in every field
// that becomes a header: in the address it is a bad address, in the referrer or cookies a bad
// header. A name with a slash, ".", "..", or 250 characters is refused. An empty name passes only
// when smart naming may pick one, and an empty folder is refused. A relative folder such as "d"
// passes.
TEST(EngineRequestChecks, RefusesWhatCouldReachOutsideTheFolderOrTheHeaders) {
    struct Case {
        const char* what;
        std::string url, referrer, cookies, name, folder;
        bool noSmartNaming;
        DlengineFailure expected;
    } cases[] = {
        {"plain", "http://h/v.mp4", "", "", "v.mp4", "/tmp/x/", true, DLENGINE_FAILURE_NONE},
        {"https, upper-case scheme", "HTTPS://h/v", "", "", "v", "d", true, DLENGINE_FAILURE_NONE},
        {"empty name with smart naming", "http://h/v", "", "", "", "d", false,
         DLENGINE_FAILURE_NONE},
        {"empty address", "", "", "", "v", "d", true, DLENGINE_FAILURE_BAD_ADDRESS},
        {"magnet", "magnet:?xt=urn:btih:00", "", "", "v", "d", true, DLENGINE_FAILURE_BAD_ADDRESS},
        {"file scheme", "file:///etc/passwd", "", "", "v", "d", true, DLENGINE_FAILURE_BAD_ADDRESS},
        {"line break in address", "http://h/v\r\nX: y", "", "", "v", "d", true,
         DLENGINE_FAILURE_BAD_ADDRESS},
        {"line break in referrer", "http://h/v", "r\r\nX: y", "", "v", "d", true,
         DLENGINE_FAILURE_BAD_HEADER},
        {"line break in cookies", "http://h/v", "", "a=1\nX: y", "v", "d", true,
         DLENGINE_FAILURE_BAD_HEADER},
        {"slash in name", "http://h/v", "", "", "../v", "d", true, DLENGINE_FAILURE_BAD_FILE_NAME},
        {"dot", "http://h/v", "", "", ".", "d", true, DLENGINE_FAILURE_BAD_FILE_NAME},
        {"dot dot", "http://h/v", "", "", "..", "d", true, DLENGINE_FAILURE_BAD_FILE_NAME},
        {"empty name used as given", "http://h/v", "", "", "", "d", true,
         DLENGINE_FAILURE_BAD_FILE_NAME},
        {"name too long", "http://h/v", "", "", std::string(250, 'n'), "d", true,
         DLENGINE_FAILURE_BAD_FILE_NAME},
        {"no folder", "http://h/v", "", "", "v", "", true, DLENGINE_FAILURE_BAD_FOLDER},
    };
    // Each case starts from a default TaskRequest and sets only these six fields.
    for (const Case& c : cases) {
        TaskRequest request;
        request.url = c.url;
        request.referrer = c.referrer;
        request.cookies = c.cookies;
        request.fileName = c.name;
        request.folder = c.folder;
        request.noSmartNaming = c.noSmartNaming;
        EXPECT_EQ(checkTaskRequest(request), c.expected) << c.what;
    }
}

// reportFor's table reads as follows. Complete is always finished. Failed stays failed unless the
// caller wants the task running while the facts are not yet current, which reads as requesting.
// When the caller wants it stopped, paused and not-added read as paused, and waiting or active as
// stopping. When the caller wants it running, it is downloading only while active with bytes
// arrived, and requesting otherwise.
TEST(EngineStates, FollowTheTransferAndTheCallersLastWord) {
    struct Case {
        TransferPhase phase;
        bool bytesArrived;
        bool wantRunning;
        bool factsCurrent;
        DlengineState state;
    } cases[] = {
        {TransferPhase::notAdded, false, false, true, DLENGINE_STATE_PAUSED},
        {TransferPhase::notAdded, false, true, false, DLENGINE_STATE_REQUESTING},
        {TransferPhase::waiting, false, true, true, DLENGINE_STATE_REQUESTING},
        {TransferPhase::active, false, true, true, DLENGINE_STATE_REQUESTING},
        {TransferPhase::active, true, true, true, DLENGINE_STATE_DOWNLOADING},
        {TransferPhase::active, true, false, false, DLENGINE_STATE_STOPPING},
        {TransferPhase::active, true, false, true, DLENGINE_STATE_STOPPING},
        {TransferPhase::waiting, false, false, true, DLENGINE_STATE_STOPPING},
        {TransferPhase::paused, false, false, true, DLENGINE_STATE_PAUSED},
        // Resumed but not yet taken up: must not read as paused, or polling would stop.
        {TransferPhase::paused, false, true, false, DLENGINE_STATE_REQUESTING},
        {TransferPhase::complete, false, false, true, DLENGINE_STATE_FINISHED},
        {TransferPhase::complete, false, true, false, DLENGINE_STATE_FINISHED},
        {TransferPhase::failed, false, true, true, DLENGINE_STATE_FAILED},
        {TransferPhase::failed, false, false, false, DLENGINE_STATE_FAILED},
        // A retry of a failed task: the old failure must not be reported meanwhile.
        {TransferPhase::failed, false, true, false, DLENGINE_STATE_REQUESTING},
    };
    // facts.failure is set in every case, yet the failure code shows only when the state is failed
    // and is NONE otherwise.
    for (const Case& c : cases) {
        TaskFacts facts;
        facts.phase = c.phase;
        facts.bytesArrived = c.bytesArrived;
        facts.failure = DLENGINE_FAILURE_NOT_FOUND;
        const TaskReport report = reportFor(facts, c.wantRunning, c.factsCurrent);
        EXPECT_EQ(report.state, c.state)
            << static_cast<int>(c.phase) << " arrived " << c.bytesArrived << " want "
            << c.wantRunning << " current " << c.factsCurrent;
        EXPECT_EQ(report.failureCode, c.state == DLENGINE_STATE_FAILED ? DLENGINE_FAILURE_NOT_FOUND
                                                                       : DLENGINE_FAILURE_NONE);
    }
}

// A paused task reports zero speed and zero active connections. totalSources still comes from the
// usable connections, 8, and progress is 100 / 400 = 0.25.
TEST(EngineStates, APausedTaskReportsNoSpeedOrConnections) {
    TaskFacts facts;
    facts.phase = TransferPhase::paused;
    facts.bytesPerSecond = 5000; // aria2's average lingers after a pause
    facts.activeConnections = 4;
    facts.usableConnections = 8;
    facts.totalBytes = 400;
    facts.completedBytes = 100;
    const TaskReport report = reportFor(facts, false, true);
    EXPECT_EQ(report.speed, 0);
    EXPECT_EQ(report.activeSources, 0);
    EXPECT_EQ(report.totalSources, 8);
    EXPECT_FLOAT_EQ(report.progress, 0.25f);
}

} // namespace
