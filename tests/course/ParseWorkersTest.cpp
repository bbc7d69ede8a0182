// "解析" against the course session alone, with the bundled course sandbox or a raw
// recording server on 127.0.0.1: what the two workers put into the session, what they
// send, and what the status line says when a parse fails. Waits are on the session's
// events, never on the clock.

#include "course/ParseWorkers.h"
#include "core/AddressCodec.h"
#include "course/CourseProtocol.h"
#include "sandbox/CourseSandbox.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/SessionRecorder.h"
#include "text/Codepage.h"
#include "web/WebLimits.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string summaryUtf8(int rows) {
    return "解析完成共解析到： " + std::to_string(rows) + " 个文件。双击可以单个加入下载列表";
}

std::string courseAddress(const std::string& host, std::string_view courseId) {
    return "http://" + host + "/course/introduction/" + std::string(courseId) + ".htm";
}

// What every test here does with a session: start a parse and watch it.
class ParseTest : public ::testing::Test {
protected:
    // Restores the default WebLimits after each test, because some tests shorten stallTimeout for
    // the whole process and every later test would otherwise inherit the shorter wait.
    void TearDown() override { setWebLimits(WebLimits{}); }

    ParseRunId startParsing(const std::string& host, const std::string& addressUtf8) {
        // The address is converted to CP936 before it reaches startParse, because the session
        // works in that codepage; statuses and titles coming back are converted with cp936ToUtf8
        // before they are compared.
        return startParse(session_, host, utf8ToCp936(addressUtf8));
    }
    // The end of `run`, as the session announced it.
    sessionEvent::ParseEnded waitForEnd(ParseRunId run) {
        // Matches only the ParseEnded that carries this run id, so the end of an earlier,
        // superseded run is never taken for this one.
        const auto ended = recorder_->waitFor<sessionEvent::ParseEnded>(
            [run](const sessionEvent::ParseEnded& end) { return end.run == run; });
        EXPECT_TRUE(ended) << "the parse did not end; status: " << statusUtf8();
        // If no end arrived, this returns a failed end with -1 lessons, so the caller's own checks
        // fail instead of reading an empty optional.
        return ended.value_or(sessionEvent::ParseEnded{run, false, -1, {}});
    }
    sessionEvent::ParseEnded parse(const std::string& host, const std::string& addressUtf8) {
        return waitForEnd(startParsing(host, addressUtf8));
    }

    std::string statusUtf8() const { return cp936ToUtf8(session_->status()); }
    std::vector<std::string> statusesUtf8() const {
        std::vector<std::string> texts;
        // Keeps every status text in the order the recorder saw it, so a test can check the whole
        // sequence of stages and not just the last line.
        for (const auto& change : recorder_->eventsOf<sessionEvent::StatusChanged>())
            texts.push_back(cp936ToUtf8(change.text));
        return texts;
    }
    // Rows from an earlier parse, which a new parse replaces once its reply is in.
    void putEarlierRows() {
        // Lists one row under a freshly begun parse. This gives a later parse something to
        // replace, and lets a test check that the row stays in sight until that parse's reply is
        // in.
        session_->listLessons(session_->beginParse(), {{"earlier run", "42"}});
    }

    // The session is held by shared_ptr because startParse and ParseJob take it in that form. It
    // is declared before recorder_ because recorder_'s initializer dereferences it.
    std::shared_ptr<CourseSession> session_ = std::make_shared<CourseSession>();
    // Attached at construction, so every event from the first parse on is recorded.
    std::shared_ptr<SessionRecorder> recorder_ = SessionRecorder::attach(*session_);
};

// ---- Against the course sandbox ------------------------------------------------------

class ParseFromSandbox : public ParseTest {
protected:
    void start(SandboxOptions options = {}) {
        // Port 0 is forced whatever the caller passed, so the sandbox takes a free port, and
        // host() reports the port it got.
        options.port = 0;
        sandbox_ = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox_->start());
    }
    std::string host() const { return sandbox_->host(); }
    sessionEvent::ParseEnded parseSample() {
        return parse(host(), courseAddress(host(), CourseSandbox::sampleCourseId));
    }
    std::string videoAddress(const std::string& lessonId, int quality) const {
        return "http://" + host() +
               CourseSandbox::videoPath(CourseSandbox::sampleCourseId, lessonId, quality);
    }

    // Every sample row holds its lesson and, in column 3, the scrambled address of the
    // quality, or the failure marker for a lesson without video.
    void expectSampleRows(int quality, const std::set<std::string>& failedLessons = {}) const {
        const auto& lessons = CourseSandbox::sampleLessons();
        // Rows are compared to the sample lessons by position. Row numbers are expected to start
        // at 1.
        const std::vector<LessonRow> rows = session_->lessons();
        ASSERT_EQ(rows.size(), lessons.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const SampleLesson& lesson = lessons[i];
            SCOPED_TRACE("row " + std::to_string(i) + ", quality " + std::to_string(quality));
            EXPECT_EQ(rows[i].number, static_cast<int>(i) + 1);
            EXPECT_EQ(cp936ToUtf8(rows[i].title), lesson.nameUtf8);
            EXPECT_EQ(rows[i].lessonId, lesson.id);
            // A lesson without video, or one named in failedLessons, expects the failure marker
            // and an empty extension instead of an address.
            if (lesson.hasVideo && !failedLessons.contains(lesson.id)) {
                // Addresses are stored scrambled with addressTagKey. Unscrambling must give the
                // sandbox's video path for the chosen quality.
                EXPECT_EQ(unscrambleAddress(rows[i].address, addressTagKey),
                          videoAddress(lesson.id, quality));
                // Qualities up to 3 expect .flv and higher ones .mp4; for example, quality 4 gives
                // .mp4.
                EXPECT_EQ(rows[i].extension, quality <= 3 ? ".flv" : ".mp4");
            } else {
                EXPECT_EQ(rows[i].address, failureMarker());
                EXPECT_EQ(rows[i].extension, "");
            }
        }
    }

    std::unique_ptr<CourseSandbox> sandbox_;
};

TEST_F(ParseFromSandbox, SampleCourseGoesThroughEveryStage) {
    SandboxOptions options;
    options.latencyMs = 100;
    start(options);
    const std::string courseId(CourseSandbox::sampleCourseId);
    const auto ended = parseSample();

    EXPECT_TRUE(ended.ok);
    EXPECT_EQ(ended.lessons, 5);
    // The three expected statuses are the start, the address stage and the summary for five rows.
    // Vector equality means any extra or reordered status fails the test.
    EXPECT_EQ(statusesUtf8(),
              (std::vector<std::string>{"解析中，请稍后", "下载地址解析中。。。", summaryUtf8(5)}));
    EXPECT_EQ(session_->courseId(), courseId);
    // No quality was set, so this checks that the default picks quality 4.
    expectSampleRows(4);
    EXPECT_EQ(session_->chosenExtension(), ".mp4");
    EXPECT_TRUE(session_->resultButtons().addAll);
    EXPECT_TRUE(session_->resultButtons().deleteFailed);
    // Lessons are listed before any address arrives.
    const auto events = recorder_->events();
    // This is events.end() if no address was resolved at all. Counting LessonListed events before
    // this point shows that all five lessons were listed before the first address.
    const auto firstAddress = std::find_if(events.begin(), events.end(), [](const auto& event) {
        return std::holds_alternative<sessionEvent::AddressResolved>(event);
    });
    EXPECT_EQ(std::count_if(events.begin(), firstAddress,
                            [](const auto& event) {
                                return std::holds_alternative<sessionEvent::LessonListed>(event);
                            }),
              5);

    // One course plan call, then one video call per lesson.
    const std::vector<ReceivedCall> calls = sandbox_->plainCalls();
    // Six calls means one plan call plus a video call for each of the five lessons, including the
    // lesson that turns out to have no video.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].body, coursePlanRequestBody(courseId));
    // The video bodies are compared as multisets, because calls sent side by side can reach the
    // sandbox in any order.
    std::multiset<std::string> videoBodies, expected;
    for (std::size_t k = 0; k < 5; ++k) {
        videoBodies.insert(calls[k + 1].body);
        expected.insert(videoInfoRequestBody(CourseSandbox::sampleLessons()[k].id, courseId));
    }
    EXPECT_EQ(videoBodies, expected);
}

TEST_F(ParseFromSandbox, QualityFollowsTheChosenRadioButton) {
    start();
    const std::pair<int, const char*> cases[] = {{2, ".flv"}, {1, ".flv"}, {3, ".flv"},
                                                 {5, ".mp4"}, {6, ".mp4"}, {0, ".mp4"}};
    // The same session is reused across cases, so each parse must replace the rows of the case
    // before it.
    for (auto [chosen, extension] : cases) {
        SCOPED_TRACE(chosen);
        session_->setQuality(chosen); // 0: none checked, which counts as 6
        EXPECT_TRUE(parseSample().ok);
        // A chosen value of 0 is checked against quality 6 rows.
        expectSampleRows(chosen == 0 ? 6 : chosen);
        EXPECT_EQ(session_->chosenExtension(), extension);
    }
}

TEST_F(ParseFromSandbox, VideoAddressesAreAskedSideBySide) {
    SandboxOptions options;
    options.generatedLessons = 20;
    options.latencyMs = 100;
    start(options);
    const auto ended = parse(host(), courseAddress(host(), CourseSandbox::generatedCourseId));
    EXPECT_TRUE(ended.ok);
    EXPECT_EQ(ended.lessons, 20);
    // With 20 lessons and delayed replies, the peak must equal videoRequestsInFlight exactly. That
    // shows the workers fill that many parallel calls but never go above it.
    EXPECT_EQ(sandbox_->peakConcurrentPlainCalls(), videoRequestsInFlight);
    for (const LessonRow& row : session_->lessons()) {
        EXPECT_EQ(unscrambleAddress(row.address, addressTagKey),
                  "http://" + host() +
                      CourseSandbox::videoPath(CourseSandbox::generatedCourseId, row.lessonId, 4));
    }
}

// A lesson whose service call never answers is asked once more, then gets its failure
// marker and says that it timed out; every other lesson has its address long before, and
// a lesson without video says that it has none.
TEST_F(ParseFromSandbox, ADeadLessonHoldsUpNoOtherAndSaysItTimedOut) {
    // Lesson index 1 is the one the sandbox never answers. Index 3 is the sample lesson without
    // video, as the expected problems below show.
    const std::string dead = CourseSandbox::sampleLessons()[1].id;
    SandboxOptions options;
    options.silentLessons = {dead};
    start(options);
    WebLimits limits;
    // A 1.5 s stall timeout lets the silent lesson fail within the test's time. TearDown puts the
    // default back.
    limits.stallTimeout = 1500ms;
    setWebLimits(limits);

    EXPECT_TRUE(parseSample().ok);
    expectSampleRows(4, {dead});
    const auto resolved = recorder_->eventsOf<sessionEvent::AddressResolved>();
    // There is one AddressResolved per row, failures included. The dead lesson's comes last
    // because it waits out two stalls.
    ASSERT_EQ(resolved.size(), 5u);
    EXPECT_EQ(resolved.back().row.lessonId, dead);
    const std::vector<LessonRow> rows = session_->lessons();
    const AddressProblem expected[] = {AddressProblem::none, AddressProblem::timedOut,
                                       AddressProblem::none, AddressProblem::noVideo,
                                       AddressProblem::none};
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].addressProblem, expected[i]) << "row " << i;
    const auto calls = sandbox_->plainCalls();
    // Two calls naming the dead lesson means the first call plus exactly one retry.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&dead](const ReceivedCall& call) {
                                return call.body.find("param0=string:" + dead) != std::string::npos;
                            }),
              2);

    // The row it leaves in the download list says so too.
    session_->addAllLessonsToDownloads();
    // Row 1 of the downloads is the dead lesson, copied from the lesson list with its problem.
    EXPECT_EQ(session_->downloads()[1].addressProblem, AddressProblem::timedOut);
}

// A course of 20,000 lessons has a plan of some 8 MB: every lesson is listed.
TEST_F(ParseFromSandbox, ACourseOfTwentyThousandLessonsIsListed) {
    SandboxOptions options;
    options.generatedLessons = 20000;
    start(options);
    // lessonListWorker is called directly on the test thread with a run id from beginParse. Only
    // the listing stage runs, and no video calls are sent.
    const ParseJob job{session_, host(), session_->beginParse(),
                       utf8ToCp936(courseAddress(host(), CourseSandbox::generatedCourseId))};
    ASSERT_TRUE(lessonListWorker(job)) << statusUtf8();
    const std::vector<LessonRow> rows = session_->lessons();
    ASSERT_EQ(rows.size(), 20000u);
    EXPECT_EQ(rows.back().number, 20000);
    // The last generated lesson's id and title are checked against the sandbox's numbering, to
    // show the end of the 8 MB plan was reached.
    EXPECT_EQ(rows.back().lessonId, "3020000");
    EXPECT_EQ(cp936ToUtf8(rows.back().title), "第20000讲 Video lesson 20000 演示");
}

TEST_F(ParseFromSandbox, ANewParseSupersedesTheOneBefore) {
    SandboxOptions options;
    options.generatedLessons = 40;
    options.latencyMs = 300;
    start(options);
    const ParseRunId first =
        startParsing(host(), courseAddress(host(), CourseSandbox::generatedCourseId));
    // Waiting for the first LessonListed means the second parse starts while the first course's
    // delayed video calls are still outstanding.
    ASSERT_TRUE(recorder_->waitFor<sessionEvent::LessonListed>());
    // Events before this index belong only to the first run, so the search for the second run's
    // start begins here.
    const std::size_t eventsBefore = recorder_->events().size();

    const ParseRunId second =
        startParsing(host(), courseAddress(host(), CourseSandbox::sampleCourseId));
    EXPECT_TRUE(waitForEnd(second).ok);
    expectSampleRows(4);
    // Nothing of the first course reached the session after the second run began, that
    // is after the second run's first status.
    const auto events = recorder_->events();
    // The first starting status found from eventsBefore on marks where the second run began. The
    // first run's own starting status lies before eventsBefore and is skipped.
    std::size_t secondBegan = eventsBefore;
    while (secondBegan < events.size()) {
        const auto* status = std::get_if<sessionEvent::StatusChanged>(&events[secondBegan]);
        if (status && cp936ToUtf8(status->text) == "解析中，请稍后")
            break;
        ++secondBegan;
    }
    ASSERT_LT(secondBegan, events.size());
    for (std::size_t i = secondBegan; i < events.size(); ++i) {
        if (const auto* resolved = std::get_if<sessionEvent::AddressResolved>(&events[i])) {
            // Every address resolved after the second run began must belong to the sample course,
            // judged by the lesson id's prefix.
            EXPECT_TRUE(resolved->row.lessonId.starts_with("100218500")) << resolved->row.lessonId;
        }
        if (const auto* ended = std::get_if<sessionEvent::ParseEnded>(&events[i])) {
            // The superseded run must not announce an end after the second run begins.
            EXPECT_NE(ended->run, first);
        }
    }
    // Its remaining requests were abandoned.
    const auto calls = sandbox_->plainCalls();
    const auto firstCourseCalls = std::count_if(calls.begin(), calls.end(), [](const auto& call) {
        // Counts calls naming the generated course. Fewer than 40 shows that not every lesson of
        // the first run had its video call sent.
        return call.body.find("c0-param1=string:2000000") != std::string::npos;
    });
    EXPECT_LT(firstCourseCalls, 40);
}

TEST_F(ParseFromSandbox, ResultsEmptiedDuringTheRunGiveAZeroSummary) {
    SandboxOptions options;
    options.latencyMs = 200;
    start(options);
    const ParseRunId run =
        startParsing(host(), courseAddress(host(), CourseSandbox::sampleCourseId));
    // The lessons are cleared only once the address stage has begun, so the clearing falls between
    // listing and resolution.
    ASSERT_TRUE(recorder_->waitUntil([&] { return statusUtf8() == "下载地址解析中。。。"; }));
    session_->clearLessonsByUser();
    EXPECT_TRUE(waitForEnd(run).ok);
    // The summary counts the rows left, which here is 0, and both result buttons go off with it.
    EXPECT_EQ(statusUtf8(), summaryUtf8(0));
    EXPECT_TRUE(session_->lessons().empty());
    EXPECT_FALSE(session_->resultButtons().addAll);
    EXPECT_FALSE(session_->resultButtons().deleteFailed);
}

// ---- Against a recording server ----------------------------------------------------

class ParseFromRecorder : public ParseTest {
protected:
    std::string host() const { return server_.hostPort(); }
    std::string sampleAddress() const { return courseAddress(host(), "1455026"); }

    // The body is everything after the first blank line. A request without one gives an empty
    // string.
    static std::string bodyOf(const std::string& request) {
        const std::size_t end = request.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : request.substr(end + 4);
    }

    RecordingHttpServer server_;
};

TEST_F(ParseFromRecorder, RequestsGoOutByteForByte) {
    // A course plan with one lesson whose name is escaped, and its video information.
    server_.queueReply(ScriptedReply().withBody(
        "//#DWR-REPLY\r\nvar s2={};s2.hasReferences=false;s2.id=123;s2.learnedIndex=null;"
        "s2.lessonName=\"\\u7B2C\\u4E00\\u8BB2 A\";s2.liveContent=null;\r\n"));
    server_.queueReply(ScriptedReply().withBody(
        "s1.flvHdUrl=\"http://v/1.flv\";s1.flvSdUrl=\"http://v/2.flv\";s1.flvShdUrl="
        "\"http://v/3.flv\";s1.mp4HdUrl=\"http:\\/\\/v\\/4.mp4\";s1.mp4SdUrl=\"http://v/5.mp4\";"
        "s1.mp4ShdUrl=\"http://v/6.mp4\";s1.needKeyTimeValidate=false;\r\n"));
    // Last, the course's introduction page for its title.
    server_.queueReply(ScriptedReply()
                           .withHeader("Content-Type: text/html; charset=utf-8")
                           .withBody("<html><head><title>测试 &amp; 课程</title></head></html>"));
    EXPECT_TRUE(parse(host(), sampleAddress()).ok);

    const std::string endpoint = "http://" + host() + std::string(plainCallPath);
    // The whole expected body, including the fixed batchId, must match byte for byte.
    const std::string planBody =
        "callCount=1&scriptSessionId=${scriptSessionId}190&httpSessionId=&c0-scriptName="
        "PlanNewBean&c0-methodName=getPlanCourseDetail&c0-id=0&c0-param0=string:1455026"
        "&c0-param1=number:0&c0-param2=null:null&batchId=1234567890123";
    const std::string videoBody =
        "callCount=1&scriptSessionId=${scriptSessionId}190&httpSessionId=&c0-scriptName="
        "LessonLearnBean&c0-methodName=getVideoLearnInfo&c0-id=0&c0-param0=string:123"
        "&c0-param1=string:1455026&batchId=1234567890123";
    const std::string defaults = "Accept: */*\r\nAccept-Language: zh-cn\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::vector<std::string> requests = server_.requests();
    // Exactly three requests: the plan call, one video call for the single lesson, and the page
    // fetched for the course title.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              "POST /dwr/call/plaincall/PlanNewBean.getPlanCourseDetail.dwr HTTP/1.1\r\n"
              "Host: " +
                  host() +
                  "\r\n"
                  "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; "
                  "Trident/5.0)\r\n"
                  "Referer: " +
                  endpoint + "\r\n" + defaults +
                  "Content-Length: " + std::to_string(planBody.size()) + "\r\n\r\n" + planBody);
    // The video call is posted to the same path as the plan call but with another User-Agent. Its
    // body names lesson 123 and the course id.
    EXPECT_EQ(requests[1],
              "POST /dwr/call/plaincall/PlanNewBean.getPlanCourseDetail.dwr HTTP/1.1\r\n"
              "Host: " +
                  host() +
                  "\r\n"
                  "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; 2Pac; .NET CLR "
                  "2.0.50727; .NET CLR 3.0.04506.648; .NET CLR 3.5.21022)\r\n"
                  "Referer: " +
                  endpoint + "\r\n" + defaults +
                  "Content-Length: " + std::to_string(videoBody.size()) + "\r\n\r\n" + videoBody);

    // Only the request line of the page fetch is checked.
    EXPECT_EQ(requests[2].rfind("GET /course/introduction/1455026.htm HTTP/1.1\r\n", 0), 0u)
        << requests[2];

    const std::vector<LessonRow> rows = session_->lessons();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(cp936ToUtf8(rows[0].title), "第一讲 A");
    EXPECT_EQ(rows[0].lessonId, "123");
    EXPECT_EQ(unscrambleAddress(rows[0].address, addressTagKey), "http://v/4.mp4");
    EXPECT_EQ(rows[0].course.id, "1455026");
    // The page title has its &amp; entity decoded and is converted from the page's UTF-8.
    EXPECT_EQ(cp936ToUtf8(rows[0].course.title), "测试 & 课程");
    EXPECT_EQ(rows[0].course.lessons, 1);
}

TEST_F(ParseFromRecorder, TheCourseIdComesFromTheAddress) {
    struct Case {
        const char* path;
        const char* courseId; // empty: the address holds none, and nothing is asked
    };
    const Case cases[] = {
        {"/course/introduction/1455026.htm", "1455026"},
        {"/course/introduction/1455026.htm?from=x", "1455026"},
        {"/course/introduction/abc.html", "abc"},
        {"/course/INTRODUCTION/1455026.htm", ""},
        {"/course/introduction/1455026", ""},
    };
    // Counts the requests the server should have seen so far, because the server keeps every
    // request across all cases.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto ended = parse(host(), "http://" + host() + c.path);
        EXPECT_EQ(session_->courseId(), c.courseId);
        // The cases show the id is taken only from a lowercase introduction path ending in .htm or
        // .html, and that a query after the suffix is ignored.
        if (*c.courseId) {
            ASSERT_EQ(server_.requests().size(), ++sent);
            EXPECT_EQ(bodyOf(server_.requests().back()), coursePlanRequestBody(c.courseId));
        } else {
            EXPECT_FALSE(ended.ok);
            EXPECT_EQ(server_.requests().size(), sent);
            EXPECT_EQ(statusUtf8(),
                      "解析失败：地址中没有课程编号（应为 …/course/introduction/课程编号.htm）");
        }
    }
}

// No lessons in the reply: no rows, no video calls, and a status line that says so.
TEST_F(ParseFromRecorder, AReplyWithoutLessonsSaysSo) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        const char* statusUtf8;
    };
    const Case cases[] = {
        {"empty reply", ScriptedReply(), "解析失败：课程服务的回复中没有课时"},
        {"garbage", ScriptedReply().withBody("\x01\xFF<html>\r\n'\\u12"),
         "解析失败：课程服务的回复中没有课时"},
        {"service error",
         ScriptedReply().withBody(
             "//#DWR-REPLY\r\ndwr.engine._remoteHandleException('1','0',"
             "{javaClassName:\"java.lang.Throwable\",message:\"no course\"});\r\n"),
         "解析失败：课程服务的回复中没有课时"},
        {"lesson fields split over two lines",
         ScriptedReply().withBody("s2.hasReferences=false;s2.id=123;\r\ns2.learnedIndex=null;"
                                  "s2.lessonName=\"A\";s2.liveContent=null;\r\n"),
         "解析失败：课程服务的回复中没有课时"},
        {"error page", ScriptedReply().withStatus(500, "Internal Server Error").withBody("<html>"),
         "解析失败：课程服务的回复中没有课时（HTTP 500）"},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 200 ms delay leaves time to see that the earlier row is still there after the
        // request has arrived.
        server_.queueReply(ScriptedReply(c.reply).withDelay(200ms));
        putEarlierRows();
        const ParseRunId run = startParsing(host(), sampleAddress());
        // Waits until the server has received this case's plan request, and only that one.
        ASSERT_TRUE(server_.waitForRequests(++sent));
        // The earlier rows stay in sight until the reply is in.
        EXPECT_EQ(session_->lessons().size(), 1u);
        EXPECT_FALSE(waitForEnd(run).ok);
        // A failed parse still replaces the earlier rows, leaving none.
        EXPECT_TRUE(session_->lessons().empty());
        EXPECT_EQ(statusUtf8(), c.statusUtf8);
        // No video call follows a reply without lessons.
        EXPECT_EQ(server_.requests().size(), sent);
    }
}

TEST_F(ParseFromRecorder, AServiceThatCannotBeReachedSaysWhy) {
    WebLimits limits;
    limits.stallTimeout = 500ms;
    setWebLimits(limits);
    // The server accepts the call but never answers, so the 500 ms stall timeout ends it.
    server_.queueReply(ScriptedReply().silent());
    auto ended = parse(host(), sampleAddress());
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(statusUtf8(), "解析失败：无法访问课程服务 " + host() + "（等待回复超时）");

    // Port 9 of 127.0.0.1: nothing listens there.
    putEarlierRows();
    ended = parse("127.0.0.1:9", courseAddress("127.0.0.1:9", "1455026"));
    EXPECT_FALSE(ended.ok);
    EXPECT_EQ(statusUtf8(), "解析失败：无法访问课程服务 127.0.0.1:9（无法连接）");
    EXPECT_TRUE(session_->lessons().empty());
}

} // namespace

namespace {

// Serves one request on `listener` with a plain-call-looking reply of `size` bytes,
// made as it is sent, from a process of its own so that none of it counts against the
// process under test. Without `announced`, the reply gives no length and ends when the
// connection closes, so that its size shows only as it arrives.
pid_t serveHugeReply(int listener, std::size_t size, bool announced) {
    // The parent gets the child's pid back and returns at once. The child serves the reply and
    // ends with _exit, so it never runs test code or exit handlers.
    const pid_t server = fork();
    if (server != 0)
        return server;
    // The child accepts exactly one connection on the inherited listener.
    const int client = accept(listener, nullptr, nullptr);
    char scratch[4096];
    std::string request;
    // Reads until the end of the request headers and ignores the body. A read error or early close
    // ends the child with code 1.
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(client, scratch, sizeof scratch);
        if (got <= 0)
            _exit(1);
        request.append(scratch, static_cast<std::size_t>(got));
    }
    const std::string head =
        announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"
                  : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    std::string chunk;
    // The chunk is built once, at least 64 KiB long, from repeated lesson-like fields, so the
    // whole reply looks like lesson data.
    while (chunk.size() < 65536)
        chunk += "s2.hasReferences=false;s2.id=123;s2.learnedIndex=null;s2.lessonName=\"x\";";
    if (write(client, head.data(), head.size()) < 0)
        _exit(1);
    for (std::size_t sent = 0; sent < size;) {
        // The last write is cut short so that exactly `size` bytes are sent, unless the client
        // closes first.
        const std::size_t n = std::min(chunk.size(), size - sent);
        const ssize_t written = write(client, chunk.data(), n);
        if (written <= 0)
            break; // the client gave up
        sent += static_cast<std::size_t>(written);
    }
    _exit(0);
}

// A hostile 50 MiB reply to the course plan call: no lessons, a status line that says
// why, and little memory spent on it.
[[noreturn]] void parseAHugeReply(bool announced) {
    const LoopbackListener listener;
    // 50 << 20 bytes is 50 MiB.
    const pid_t server = serveHugeReply(listener.fd(), std::size_t{50} << 20, announced);

    auto session = std::make_shared<CourseSession>();
    auto recorder = SessionRecorder::attach(*session);
    const std::string host = listener.host();
    // The address is passed without conversion because it is plain ASCII.
    startParse(session, host, "http://" + host + "/course/introduction/1455026.htm");
    const auto ended = recorder->waitFor<sessionEvent::ParseEnded>();
    // The server may still be writing when the parse ends, so it is killed and then reaped with
    // waitpid.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB for the whole death-test
    // child.
    const long peakMiB = usage.ru_maxrss / 1024;
    std::fprintf(stderr, "status: %s; lessons: %zu; peak memory: %ld MiB\n",
                 ended ? cp936ToUtf8(ended->message).c_str() : "(no end)",
                 session->lessons().size(), peakMiB);
    // Refusal means three things: a failed end, no rows, and the too-large message naming this
    // host.
    const bool refused =
        ended && !ended->ok && session->lessons().empty() &&
        cp936ToUtf8(ended->message) == "解析失败：无法访问课程服务 " + host + "（回复过大）";
    // The exit code carries the verdict to EXPECT_EXIT. The parse must be refused, and the peak
    // must stay under 200 MiB for a 50 MiB reply.
    std::exit(refused && peakMiB < 200 ? 0 : 1);
}

} // namespace

TEST(ParseMemoryDeathTest, AHugeServiceReplyIsRefusedWithLittleMemory) {
    // The threadsafe style runs each death test in a freshly started process. The peak memory
    // measured there then belongs to this parse alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first call announces the reply's length with Content-Length; the second gives none and
    // ends the reply by closing. The matcher looks for the refusal text in the stderr line printed
    // above.
    EXPECT_EXIT(parseAHugeReply(true), ::testing::ExitedWithCode(0), "回复过大");
    EXPECT_EXIT(parseAHugeReply(false), ::testing::ExitedWithCode(0), "回复过大");
}
