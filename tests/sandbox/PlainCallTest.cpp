/*
 * Drives a CourseSandbox over HTTP the way the course client does: form-encoded plan and video
 * calls are posted to its plaincall paths. Each reply is then checked to be a script the client
 * can decode, and the client's two patterns must find exactly the expected lessons or video
 * addresses. The PlainCalls fixture starts one sandbox per test and posts through post(). Video
 * addresses found in replies are then fetched to see what is served, refused or changed. The last
 * test checks scriptEscaped, the escaping those replies rely on, by itself.
 */
#include "sandbox/CourseSandbox.h"
#include "sandbox/PlainCallReplies.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

namespace {

// The plan call's path; post() uses it by default, and the recorded first call is compared against
// it.
const std::string endpoint = "/dwr/call/plaincall/PlanNewBean.getPlanCourseDetail.dwr";
// Sent with every post. EveryCallIsRecordedAsReceived expects the sandbox to record exactly this
// one value.
const std::string userAgent =
    "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)";

// The course id is spliced in without form encoding, so tests can put quotes and record-like text
// into the call. The ${scriptSessionId} placeholder goes out literally.
std::string planBody(const std::string& courseId) {
    return "callCount=1&scriptSessionId=${scriptSessionId}190&httpSessionId=&c0-scriptName="
           "PlanNewBean&c0-methodName=getPlanCourseDetail&c0-id=0&c0-param0=string:" +
           courseId + "&c0-param1=number:0&c0-param2=null:null&batchId=1234567890123";
}

// The lesson id comes first, then the course id, as in videoBody("1002185003", "1455026").
std::string videoBody(const std::string& lessonId, const std::string& courseId) {
    return "callCount=1&scriptSessionId=${scriptSessionId}190&httpSessionId=&c0-scriptName="
           "LessonLearnBean&c0-methodName=getVideoLearnInfo&c0-id=0&c0-param0=string:" +
           lessonId + "&c0-param1=string:" + courseId + "&batchId=1234567890123";
}

// The client's two patterns, on the raw reply: its escapes are only \uXXXX (checked
// separately), so the structure they look for is the same before and after decoding.
// ECMAScript's "." stops at a line end as the client's does.
const std::regex lessonPattern(
    R"re(hasReferences.*?id=(\d+);.*?learnedIndex=null.*?lessonName="(.*?)";.*?liveContent=null)re",
    std::regex::icase);
// Six groups, in order flv Hd, Sd, Shd, then mp4 Hd, Sd, Shd. Group k holds the address of
// CourseSandbox::videoPath(..., k).
const std::regex videoPattern(
    R"re(flvHdUrl="(.*?)";s1\.flvSdUrl="(.*?)";s1\.flvShdUrl="(.*?)";s1.*?mp4HdUrl="(.*?)";s1\.mp4SdUrl="(.*?)";s1.mp4ShdUrl="(.*?)";s1\.needKeyTimeValidate=false)re",
    std::regex::icase);

std::vector<std::pair<std::string, std::string>> lessonMatches(const std::string& reply) {
    std::vector<std::pair<std::string, std::string>> lessons;
    for (std::sregex_iterator it(reply.begin(), reply.end(), lessonPattern), end; it != end; ++it) {
        lessons.emplace_back((*it)[1].str(), (*it)[2].str());
    }
    return lessons;
}

// The reply with its \uXXXX escapes of ASCII characters undone, as the client's
// decoder would (others become "?").
std::string asciiDecoded(const std::string& reply) {
    std::string out;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        // An escape is taken only when its four digits fit within the reply; a shorter tail is
        // copied as it stands.
        if (reply.compare(i, 2, "\\u") == 0 && i + 6 <= reply.size()) {
            const unsigned long unit = std::stoul(reply.substr(i + 2, 4), nullptr, 16);
            out += unit < 0x80 ? static_cast<char>(unit) : '?';
            // Five here plus the loop's step skip all six characters of the escape.
            i += 5;
        } else {
            out += reply[i];
        }
    }
    return out;
}

// What the client's decoder needs: plain ASCII, "\r\n" line ends only, and no
// backslash but those of \uXXXX escapes.
void expectDecodableScript(const std::string& reply) {
    // rfind at position 0 returning 0 means the reply starts with these two header lines.
    EXPECT_EQ(reply.rfind("//#DWR-INSERT\r\n//#DWR-REPLY\r\n", 0), 0u);
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const auto c = static_cast<unsigned char>(reply[i]);
        // ASSERT stops at the first bad byte, so one broken reply reports one failure rather than
        // one per byte.
        ASSERT_LT(c, 0x80) << "at " << i;
        if (c == '\n') {
            ASSERT_TRUE(i > 0 && reply[i - 1] == '\r') << "lone line feed at " << i;
        }
        if (c == '\r') {
            ASSERT_TRUE(i + 1 < reply.size() && reply[i + 1] == '\n') << "lone CR at " << i;
        }
    }
    // Any backslash not followed by "u" and four uppercase hex digits fails, including an escape
    // written in lowercase hex.
    EXPECT_FALSE(std::regex_search(reply, std::regex(R"(\\(?!u[0-9A-F]{4}))")));
}

class PlainCalls : public ::testing::Test {
protected:
    // The options are taken by value so that port can be forced to 0; the tests then reach the
    // sandbox only through sandbox->port().
    void startWith(SandboxOptions options) {
        options.port = 0;
        sandbox = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox->start());
    }
    // On no response this returns an empty body after failing the EXPECT, so the caller's own
    // checks then fail on that empty text.
    std::string post(const std::string& body, const std::string& path = endpoint) {
        httplib::Client cli("127.0.0.1", sandbox->port());
        const auto res =
            cli.Post(path, {{"User-Agent", userAgent}}, body, "application/x-www-form-urlencoded");
        EXPECT_TRUE(res);
        if (!res) {
            return {};
        }
        EXPECT_EQ(res->status, 200);
        return res->body;
    }

    // Created by startWith in each test and destroyed with the fixture.
    std::unique_ptr<CourseSandbox> sandbox;
};

TEST_F(PlainCalls, CoursePlanHoldsEverySampleLessonOnceInOrder) {
    startWith({});
    const std::string reply = post(planBody("1455026"));
    expectDecodableScript(reply);
    const auto lessons = lessonMatches(reply);
    const auto& sample = CourseSandbox::sampleLessons();
    // Equal counts plus ids matched position by position mean each sample lesson appears exactly
    // once, in the sample's order.
    ASSERT_EQ(lessons.size(), sample.size());
    for (std::size_t k = 0; k < sample.size(); ++k) {
        EXPECT_EQ(lessons[k].first, sample[k].id);
    }
    // Non-ASCII names travel as \uXXXX escapes of their UTF-16 units; ASCII stays.
    EXPECT_EQ(sample[0].nameUtf8, "第一讲 课程介绍");
    // The raw reply's form of sample[0].nameUtf8: one uppercase escape per UTF-16 unit, with the
    // ASCII space kept.
    EXPECT_EQ(lessons[0].second, R"(\u7B2C\u4E00\u8BB2 \u8BFE\u7A0B\u4ECB\u7ECD)");
    EXPECT_EQ(lessons[1].second, "Lesson 2 - Getting Started");
    EXPECT_EQ(lessons[3].second, R"(\u8BFE\u5802\u8BA8\u8BBA\uFF1A\u7B54\u7591)");
    // The plan still lists a lesson that has no video.
    EXPECT_FALSE(sample[3].hasVideo);
}

TEST_F(PlainCalls, VideoReplyPointsAtServedFilesOfEachQuality) {
    // An unusual size makes each of the six served files easy to tell from any other body.
    startWith({.videoSize = 4321});
    const std::string reply = post(videoBody("1002185003", "1455026"));
    expectDecodableScript(reply);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(reply, match, videoPattern));
    httplib::Client cli("127.0.0.1", sandbox->port());
    for (int quality = 1; quality <= 6; ++quality) {
        const std::string path = CourseSandbox::videoPath("1455026", "1002185003", quality);
        // Quality k's served path must equal capture group k, with the sandbox's host in front.
        EXPECT_EQ(match[quality].str(), "http://" + sandbox->host() + path);
        const auto res = cli.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body.size(), 4321u);
    }
}

// A signed address changes with every reply, and still names the same file.
TEST_F(PlainCalls, SignedAddressesCarryAQueryThatChangesWithEveryReply) {
    startWith({.videoSize = 4321, .signedAddresses = true});
    std::set<std::string> addresses;
    httplib::Client cli("127.0.0.1", sandbox->port());
    // Quality 4 is group 4, the mp4 Hd address.
    const std::string path = CourseSandbox::videoPath("1455026", "1002185003", 4);
    for (int call = 0; call < 2; ++call) {
        const std::string reply = post(videoBody("1002185003", "1455026"));
        std::smatch match;
        ASSERT_TRUE(std::regex_search(reply, match, videoPattern));
        const std::string address = match[4].str();
        const std::string plain = "http://" + sandbox->host() + path;
        ASSERT_EQ(address.rfind(plain + "?sign=", 0), 0u) << address;
        addresses.insert(address);
        const auto res = cli.Get(address.substr(plain.size() - path.size()));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, CourseSandbox::videoContent(path, 4321));
    }
    // Two distinct entries after two calls prove the sign query changed between replies.
    EXPECT_EQ(addresses.size(), 2u);
}

// An expiring address serves its file until its expiry and 403 after it, as does one
// without its expiry or with one changed by hand; a fresh reply gives a fresh address
// of the same path.
TEST_F(PlainCalls, ExpiringAddressesAreRefusedAfterTheirLifetime) {
    // Long enough for a slow (sanitizer) build to use the first address before it expires.
    startWith({.videoSize = 1000, .addressLifetimeSeconds = 3});
    httplib::Client cli("127.0.0.1", sandbox->port());
    const std::string path = CourseSandbox::videoPath("1455026", "1002185003", 4);
    const std::string plain = "http://" + sandbox->host() + path;
    const auto freshAddress = [&] {
        const std::string reply = post(videoBody("1002185003", "1455026"));
        std::smatch match;
        EXPECT_TRUE(std::regex_search(reply, match, videoPattern));
        const std::string address = match[4].str();
        EXPECT_EQ(address.rfind(plain + "?expires=", 0), 0u) << address;
        // The same cut as in the signed test keeps only the path and its expires query.
        return address.substr(plain.size() - path.size()); // the path and query
    };
    const auto start = std::chrono::steady_clock::now();
    const std::string first = freshAddress();
    EXPECT_EQ(cli.Get(first)->status, 200);
    EXPECT_EQ(cli.Head(first)->status, 200);
    std::string forged = first;
    // Writes '9' over the first digit of the expiry, so the query names an expiry the sandbox did
    // not issue.
    forged[forged.find("expires=") + 8] = '9';
    // The refused cases are the bare path, the edited expiry and a far-future expiry that was
    // never issued.
    for (const std::string& refused : {path, forged, path + "?expires=99999999999999"}) {
        EXPECT_EQ(cli.Get(refused)->status, 403) << refused;
    }
    const auto deadline = start + std::chrono::seconds(10);
    // Polls until the first address stops being served, giving up 10 s after start.
    while (cli.Get(first)->status == 200 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // With a 3 s lifetime, the first address must still have been served for at least 3 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(cli.Head(first)->status, 403);
    const std::string second = freshAddress();
    EXPECT_NE(second, first);
    const auto res = cli.Get(second);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, CourseSandbox::videoContent(path, 1000));
    // At least five refusals: three refused GETs, at least one GET that ended the polling, and the
    // final HEAD.
    EXPECT_GE(sandbox->refusedVideoRequests(), 5);
}

TEST_F(PlainCalls, LessonWithoutVideoGetsAReplyWithoutAddresses) {
    startWith({});
    const std::string reply = post(videoBody("1002185004", "1455026"));
    expectDecodableScript(reply);
    // The reply is still a normal callback rather than an error, only without addresses.
    EXPECT_NE(reply.find("_remoteHandleCallback"), std::string::npos);
    EXPECT_FALSE(std::regex_search(reply, videoPattern));
}

TEST_F(PlainCalls, BadCallsGetAnErrorReplyThatMatchesNeitherPattern) {
    // Two generated lessons give course 2000000 something to miss. Its lesson ids are used past
    // the end, with a leading zero, and with the other course.
    startWith({.generatedLessons = 2});
    const std::string bodies[] = {
        planBody(""),
        planBody("9999999"),
        planBody("2000000x"),
        // Request text that would read as records once the reply is decoded.
        planBody("x\";s1.hasReferences=false;s1.id=1;s1.learnedIndex=null;s1.lessonName=\"x\";"
                 "s1.liveContent=null;"),
        videoBody("1\";flvHdUrl=\"a\";s1.flvSdUrl=\"a\";s1.flvShdUrl=\"a\";s1.mp4HdUrl=\"a\";"
                  "s1.mp4SdUrl=\"a\";s1.mp4ShdUrl=\"a\";s1.needKeyTimeValidate=false",
                  "1455026"),
        videoBody("1002185001", ""),
        videoBody("", "1455026"),
        videoBody("1002185001", "2000000"), // a lesson of the other course
        videoBody("3000003", "2000000"),    // past the generated lessons
        videoBody("03000001", "2000000"),
        "callCount=1&c0-scriptName=PlanNewBean&c0-methodName=deleteCourse&c0-param0=string:"
        "1455026",
        "callCount=1&c0-scriptName=Other&c0-methodName=getPlanCourseDetail&c0-param0=string:"
        "1455026",
        "",
        "\x01\x02&&==&c0-scriptName&=x",
    };
    // Each body, from empty ids and unknown methods to junk bytes, must produce an exception
    // reply.
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const std::string reply = post(body);
        expectDecodableScript(reply);
        EXPECT_NE(reply.find("dwr.engine._remoteHandleException("), std::string::npos);
        // Matching the decoded text as well ensures that request text echoed into the reply cannot
        // form a lesson or video record even once escapes are undone.
        const std::string decoded = asciiDecoded(reply);
        EXPECT_TRUE(lessonMatches(decoded).empty());
        EXPECT_FALSE(std::regex_search(decoded, videoPattern));
    }
}

TEST_F(PlainCalls, GeneratedCourseHasTheAskedNumberOfDistinctLessons) {
    startWith({.generatedLessons = 25});
    const std::string reply = post(planBody("2000000"));
    expectDecodableScript(reply);
    const auto lessons = lessonMatches(reply);
    // Both the ids and the names are checked to hold 25 distinct values.
    ASSERT_EQ(lessons.size(), 25u);
    std::set<std::string> ids;
    std::set<std::string> names;
    for (const auto& [id, name] : lessons) {
        ids.insert(id);
        names.insert(name);
        // Every generated name mixes escaped non-ASCII characters with the ASCII word "lesson".
        EXPECT_NE(name.find("\\u"), std::string::npos) << name;    // Chinese
        EXPECT_NE(name.find("lesson"), std::string::npos) << name; // and ASCII
    }
    EXPECT_EQ(ids.size(), 25u);
    EXPECT_EQ(names.size(), 25u);
    // The first and last generated lessons both answer with video addresses.
    for (const auto& [id, name] : {lessons.front(), lessons.back()}) {
        EXPECT_TRUE(std::regex_search(post(videoBody(id, "2000000")), videoPattern)) << id;
    }
}

TEST_F(PlainCalls, EveryCallIsRecordedAsReceived) {
    startWith({});
    post(planBody("1455026"));
    post(videoBody("1002185001", "1455026"),
         "/dwr/call/plaincall/LessonLearnBean.getVideoLearnInfo.dwr");
    // Calls are recorded in arrival order, with method, path and body kept byte for byte.
    const auto calls = sandbox->plainCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, endpoint);
    EXPECT_EQ(calls[0].body, planBody("1455026"));
    EXPECT_EQ(calls[1].path, "/dwr/call/plaincall/LessonLearnBean.getVideoLearnInfo.dwr");
    EXPECT_EQ(calls[1].body, videoBody("1002185001", "1455026"));
    // The name compare is exact and collects every value, so a header recorded twice or under
    // another case fails the one-element compare.
    const auto header = [&](const std::string& name) {
        std::vector<std::string> values;
        for (const auto& [n, v] : calls[0].headers) {
            if (n == name) {
                values.push_back(v);
            }
        }
        return values;
    };
    EXPECT_EQ(header("User-Agent"), std::vector<std::string>{userAgent});
    EXPECT_EQ(header("Content-Type"),
              std::vector<std::string>{"application/x-www-form-urlencoded"});
    // The connection's address must not show up among the recorded request headers.
    EXPECT_TRUE(header("REMOTE_ADDR").empty());
}

TEST_F(PlainCalls, LatencyDelaysEveryReply) {
    startWith({.latencyMs = 300});
    const auto start = std::chrono::steady_clock::now();
    post(planBody("1455026"));
    // One post takes at least the configured 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(PlainCalls, IntroductionPageNamesTheCourseAndUnknownOnesAre404) {
    startWith({});
    httplib::Client cli("127.0.0.1", sandbox->port());
    const auto page = cli.Get("/course/introduction/1455026.htm");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(page->body.find("第三讲 数据结构（上）"), std::string::npos);
    // The plain options generate no lessons, so course 2000000 has no page.
    EXPECT_EQ(cli.Get("/course/introduction/2000000.htm")->status, 404); // not generated
    EXPECT_EQ(cli.Get("/course/introduction/abc.htm")->status, 404);
}

TEST(ScriptEscaped, EscapesAllButSafePrintableAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"Lesson 2 - A+B", "Lesson 2 - A+B"},
        {"课", R"(\u8BFE)"},
        {"a\"b'c\\d", R"(a\u0022b\u0027c\u005Cd)"},
        {"\r\n\t", R"(\u000D\u000A\u0009)"},
        {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"}, // outside the BMP: a surrogate pair
        {"a\xFF"
         "b\xE8\xAF",
         R"(a\uFFFDb\uFFFD\uFFFD)"}, // broken UTF-8
        {"", ""},
    };
    for (const auto& [utf8, escaped] : cases) {
        // The expected escaped text labels the failure, since the input may not print readably.
        EXPECT_EQ(scriptEscaped(utf8), escaped) << escaped;
    }
}

} // namespace
