/*
 * Checks CourseSandbox's video server in process: the content derived from each path, byte ranges,
 * HEAD, unknown paths, the injected faults, body framing, rate limits, stopping and size changes.
 * The VideoServing fixture starts a fresh sandbox on a free port through startWith, and tests read
 * its counters after their requests. rawExchange and rawGet are used where the exact bytes and a
 * close by the server must be seen; an httplib::Client is used otherwise. Large bodies are
 * compared inside EXPECT_TRUE, so a mismatch reports false instead of printing the bytes.
 */
#include "sandbox/CourseSandbox.h"
#include "tests/sandbox/SandboxTestClient.h"
#include "tests/support/WaitUntil.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <tuple>

namespace {

using Clock = std::chrono::steady_clock;

// Course 1455026, lesson 1002185001, quality 4: the file most tests fetch.
const std::string samplePath = CourseSandbox::videoPath("1455026", "1002185001", 4);

class VideoServing : public ::testing::Test {
protected:
    void startWith(SandboxOptions options) {
        // Port 0 makes the sandbox take a free port. A second startWith in the same test replaces
        // the earlier sandbox, as the size loop below does.
        options.port = 0;
        sandbox = std::make_unique<CourseSandbox>(options);
        ASSERT_TRUE(sandbox->start());
        ASSERT_GT(sandbox->port(), 0);
    }
    // Each call builds a new client for the current sandbox's port.
    httplib::Client client() const { return httplib::Client("127.0.0.1", sandbox->port()); }

    std::unique_ptr<CourseSandbox> sandbox;
};

// Elapsed wall time, appended to failure messages of the timing checks.
std::string secondsSince(Clock::time_point start) {
    return std::to_string(std::chrono::duration<double>(Clock::now() - start).count()) + " s";
}

// Slices start on and between 8-byte boundaries, and the last one reaches the end: 1000 + 3096 =
// 4096.
TEST(VideoContent, SlicesAgreeWithTheWholeFileAndPathsDiffer) {
    const std::string whole = CourseSandbox::videoContent(samplePath, 4096);
    ASSERT_EQ(whole.size(), 4096u);
    for (auto [offset, length] : {std::pair{0, 1}, {3, 13}, {7, 1}, {8, 8}, {1000, 3096}}) {
        EXPECT_EQ(CourseSandbox::videoContentAt(samplePath, offset, length),
                  whole.substr(offset, length))
            << offset << "+" << length;
    }
    EXPECT_NE(whole, CourseSandbox::videoContent(
                         CourseSandbox::videoPath("1455026", "1002185001", 5), 4096));
    // Not a repeating pattern: a slice served from the wrong offset must show.
    EXPECT_NE(whole.substr(0, 64), whole.substr(64, 64));
    // Comparing neighbouring 64- and 8-byte blocks catches content that repeats with those
    // periods.
    EXPECT_NE(whole.substr(0, 8), whole.substr(8, 8));
}

// Qualities 1 to 6 each give a path with their own suffix; 0 and 7 give an empty path.
TEST(VideoContent, VideoPathsAreDistinctPerQualityAndEmptyOutsideOneToSix) {
    EXPECT_EQ(CourseSandbox::videoPath("1455026", "1002185001", 1),
              "/video/1455026/1002185001_hd.flv");
    EXPECT_EQ(CourseSandbox::videoPath("1455026", "1002185001", 6),
              "/video/1455026/1002185001_shd.mp4");
    EXPECT_EQ(CourseSandbox::videoPath("1455026", "1002185001", 0), "");
    EXPECT_EQ(CourseSandbox::videoPath("1455026", "1002185001", 7), "");
}

// Worked cases: "bytes=-5" is the last five bytes, 99995 to 99999. An end past the size is
// clipped, so 99990 to 200000 gives 10 bytes. A request with two ranges is answered with the whole
// file and status 200.
TEST_F(VideoServing, WholeFileAndRangesCarryTheExactBytes) {
    startWith({.videoSize = 100000});
    const std::string content = CourseSandbox::videoContent(samplePath, 100000);
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        std::size_t first;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 200, "", 0, 100000},
        {"bytes=0-9", 206, "bytes 0-9/100000", 0, 10},
        {"bytes=70000-", 206, "bytes 70000-99999/100000", 70000, 30000},
        {"bytes=-5", 206, "bytes 99995-99999/100000", 99995, 5},
        {"bytes=99990-200000", 206, "bytes 99990-99999/100000", 99990, 10},
        {"bytes=0-1,5-6", 200, "", 0, 100000},
    };
    auto cli = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        httplib::Headers headers;
        // An empty range string means no Range header is sent.
        if (*c.range != '\0') {
            headers.emplace("Range", c.range);
        }
        const auto res = cli.Get(samplePath, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
        EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.length));
        EXPECT_TRUE(res->body == content.substr(c.first, c.length));
    }
    EXPECT_EQ(sandbox->videoRequests(), 6);
    // Every GET counts as a request, and the byte counter adds each body sent, here 230015 in all.
    EXPECT_EQ(sandbox->videoBytesSent(), 100000 + 10 + 30000 + 5 + 10 + 100000);
}

TEST_F(VideoServing, UnsatisfiableRangeGets416WithTheSize) {
    startWith({.videoSize = 1000});
    auto cli = client();
    // A start at the size, a zero-length suffix and a range wholly past the end are each
    // unsatisfiable.
    for (const char* range : {"bytes=1000-", "bytes=-0", "bytes=5000-6000"}) {
        const auto res = cli.Get(samplePath, {{"Range", range}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 416) << range;
        EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */1000") << range;
    }
    EXPECT_EQ(sandbox->videoBytesSent(), 0);
}

TEST_F(VideoServing, HeadGivesSizeWithoutBodyAndIsNotCounted) {
    // One 503 and one cut are set up, but two HEADs go first; the GET after them still meets the
    // 503, so the HEADs used up neither fault.
    startWith({.videoSize = 123456, .fail503First = 1, .cutFirst = 1});
    auto cli = client();
    const auto whole = cli.Head(samplePath);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->get_header_value("Content-Length"), "123456");
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_TRUE(whole->body.empty());
    const auto part = cli.Head(samplePath, {{"Range", "bytes=100-"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-123455/123456");
    // 123456 - 100 = 123356 bytes, from offset 100 to the last byte.
    EXPECT_EQ(part->get_header_value("Content-Length"), "123356");
    // HEADs neither use up the faults nor count as video requests.
    EXPECT_EQ(sandbox->videoRequests(), 0);
    EXPECT_EQ(sandbox->videoBytesSent(), 0);
    EXPECT_EQ(cli.Get(samplePath)->status, 503);
}

TEST_F(VideoServing, EmptyOrNegativeSizeGivesAnEmptyFile) {
    // A size of 0 and a negative size both serve an empty file, so even "bytes=0-" cannot be
    // satisfied.
    for (std::int64_t size : {0, -5}) {
        startWith({.videoSize = size});
        auto cli = client();
        const auto whole = cli.Get(samplePath);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->status, 200);
        EXPECT_EQ(whole->get_header_value("Content-Length"), "0");
        EXPECT_EQ(cli.Get(samplePath, {{"Range", "bytes=0-"}})->status, 416);
    }
}

TEST_F(VideoServing, LargeFileIsServedFromAnyOffset) {
    // 2^30 = 1073741824. The range starts at 1073741800, which is gib - 24, so the reply is the
    // last 24 bytes.
    constexpr std::int64_t gib = 1LL << 30;
    startWith({.videoSize = gib});
    auto cli = client();
    const auto head = cli.Head(samplePath);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(gib));
    const auto tail = cli.Get(samplePath, {{"Range", "bytes=1073741800-"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_TRUE(tail->body == CourseSandbox::videoContentAt(samplePath, gib - 24, 24));
}

TEST_F(VideoServing, UnknownPathsGet404) {
    // With three generated lessons, course 2000000 has lessons 3000001 to 3000003. 3000004 is
    // unknown, and a generated lesson under course 1455026 is unknown too.
    startWith({.generatedLessons = 3});
    auto cli = client();
    for (const std::string& path : {
             std::string("/video/1455026/1002185004_hd.mp4"), // the lesson without video
             std::string("/video/1455026/9999999999_hd.mp4"),
             std::string("/video/1455026/1002185001_hd.avi"),
             std::string("/video/1455027/1002185001_hd.mp4"),
             CourseSandbox::videoPath("2000000", "3000004", 1), // past the generated lessons
             CourseSandbox::videoPath("1455026", "3000001", 1), // a lesson of another course
             std::string("/video/"),
             std::string("/nothing"),
         }) {
        const auto res = cli.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
    }
    EXPECT_EQ(cli.Get(CourseSandbox::videoPath("2000000", "3000003", 6))->status, 200);
}

// Each GET is classified by what reached the client: a 503, a body cut short with the
// connection closed by the server, or the full body.
TEST_F(VideoServing, FaultsHitTheFirstRequestsInOrder) {
    // A 503 count and a cut count, with the outcomes expected for consecutive GETs. The 503s come
    // first, then the cuts, then full replies. For example, {1, 1} gives 503, cut, full.
    struct Case {
        int fail503;
        int cut;
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {2, 0, {"503", "503", "full"}},
        {0, 2, {"cut", "cut", "full"}},
        {1, 1, {"503", "cut", "full"}},
        {0, 0, {"full", "full"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fail503) + " 503s, " + std::to_string(c.cut) + " cuts");
        startWith({.videoSize = 200000, .fail503First = c.fail503, .cutFirst = c.cut});
        const std::string content = CourseSandbox::videoContent(samplePath, 200000);
        for (const std::string& expected : c.outcomes) {
            // A raw exchange, since a client library would not show the half body and the server's
            // close.
            const RawReply reply = rawExchange(sandbox->port(), rawGet(samplePath));
            std::string outcome = "other";
            if (reply.status == 503) {
                outcome = "503";
            } else if (reply.status == 200 && reply.contentLength == 200000 &&
                       reply.body.size() == 100000 && reply.closedByServer &&
                       reply.body == content.substr(0, 100000)) {
                outcome = "cut";
            } else if (reply.status == 200 && reply.complete() && reply.body == content) {
                outcome = "full";
            }
            EXPECT_EQ(outcome, expected);
        }
        // Faulted GETs count as video requests as well.
        EXPECT_EQ(sandbox->videoRequests(), static_cast<int>(c.outcomes.size()));
    }
}

// The script comes first, in its order; the counted faults follow it.
TEST_F(VideoServing, ScriptedFaultsHitTheRequestsInTheirOrder) {
    // The four script entries take the first four requests. After them the expectation is one cut
    // and then a full body: no counted 503 is expected, although fail503First is 4.
    startWith({.videoSize = 200000,
               .fail503First = 4,
               .cutFirst = 1,
               .videoFaults = {VideoFault::cut, VideoFault::unavailable, VideoFault::none,
                               VideoFault::unavailable}});
    const std::string content = CourseSandbox::videoContent(samplePath, 200000);
    const std::vector<std::string> expected = {"cut", "503", "full", "503", "cut", "full"};
    for (const std::string& want : expected) {
        const RawReply reply = rawExchange(sandbox->port(), rawGet(samplePath));
        std::string outcome = "other";
        if (reply.status == 503)
            outcome = "503";
        else if (reply.status == 200 && reply.closedByServer && reply.body.size() == 100000)
            outcome = "cut";
        else if (reply.status == 200 && reply.complete() && reply.body == content)
            outcome = "full";
        EXPECT_EQ(outcome, want);
    }
}

// A silent reply sends its header and then nothing, until the sandbox stops.
TEST_F(VideoServing, ASilentReplySendsNoBodyUntilStop) {
    // The silent reply is the first request's, and its exchange blocks, so it runs on its own
    // thread.
    startWith({.videoSize = 1000, .videoFaults = {VideoFault::silent}});
    std::promise<RawReply> silent;
    std::thread waiting(
        [&] { silent.set_value(rawExchange(sandbox->port(), rawGet(samplePath))); });
    auto replied = silent.get_future();
    // Waiting until the silent reply is in progress makes sure the second request below comes
    // after it, and that request must still get its full 1000 bytes.
    EXPECT_TRUE(testsupport::waitUntil([&] { return sandbox->videoRepliesInProgress() == 1; },
                                       std::chrono::seconds(5)));
    EXPECT_EQ(rawExchange(sandbox->port(), rawGet(samplePath)).body.size(), 1000u);
    // Stopping the sandbox ends the silent exchange, so the thread can be joined.
    sandbox->stop();
    waiting.join();
    const RawReply reply = replied.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.empty());
    // Only the second reply's bytes were sent.
    EXPECT_EQ(sandbox->videoBytesSent(), 1000);
}

// A file that changed on the server: its new length and bytes from the next request on,
// also over the sandbox's own control for programs.
TEST_F(VideoServing, TheVideoSizeCanChangeWhileServing) {
    // A new size takes effect from the next request: 1000, then 1500 bytes. Then the control
    // endpoint sets 700. Empty, negative, trailing-text and overflowing values get 400 and leave
    // the size at 700.
    startWith({.videoSize = 1000});
    auto cli = client();
    EXPECT_EQ(cli.Get(samplePath)->body.size(), 1000u);
    sandbox->setVideoSize(1500);
    EXPECT_EQ(sandbox->videoSize(), 1500);
    EXPECT_EQ(cli.Get(samplePath)->body, CourseSandbox::videoContent(samplePath, 1500));

    const auto changed = cli.Post("/sandbox/video-size", "700", "text/plain");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(cli.Head(samplePath)->get_header_value("Content-Length"), "700");
    for (const char* bad : {"", "-5", "12x", "99999999999999999999"}) {
        const auto refused = cli.Post("/sandbox/video-size", bad, "text/plain");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << bad;
    }
    EXPECT_EQ(sandbox->videoSize(), 700);

    const auto counters = cli.Get("/sandbox/counters");
    ASSERT_TRUE(counters);
    // 1000 + 1500 = 2500 bytes in two GETs; HEADs and control requests are not counted.
    EXPECT_EQ(counters->body,
              "videoBytesSent 2500\nvideoRequests 2\nvideoSize 700\nrefusedVideoRequests 0\n");
}

// The body of a chunked reply, and whether its closing chunk came.
struct Unchunked {
    std::string body;
    bool ended = false;
};
// Walks hex size lines. "3\r\nabc\r\n0\r\n\r\n" gives "abc" with ended set, and the next chunk
// starts at 1 + 2 + 3 + 2 = 8. A truncated chunk adds only the bytes that arrived, and ended stays
// false. A size line with no hex digits makes stoul throw.
Unchunked unchunked(const std::string& framed) {
    Unchunked out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = framed.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            return out;
        }
        const std::size_t size = std::stoul(framed.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) {
            out.ended = true;
            return out;
        }
        out.body += framed.substr(lineEnd + 2, size);
        // The size skips the chunk data and the CRLF after it.
        at = lineEnd + 2 + size + 2;
        if (at > framed.size()) {
            return out;
        }
    }
}

// Whatever the framing, a whole reply carries the exact bytes; the first reply of each
// file is cut after the set bytes, and only the framing tells a client so: a length
// not reached, a chunked body without its closing chunk, or nothing at all when the
// close is the end.
TEST_F(VideoServing, BodyFramingAndFirstRepliesCutShort) {
    // The framing under test, with its name for the trace.
    struct Case {
        BodyFraming framing;
        const char* name;
    };
    for (const Case c : {Case{BodyFraming::length, "length"}, Case{BodyFraming::chunked, "chunked"},
                         Case{BodyFraming::close, "close"}}) {
        SCOPED_TRACE(c.name);
        startWith(
            {.videoSize = 100000, .bodyFraming = c.framing, .cutFirstReplyOfEachFileAt = 30000});
        const std::string content = CourseSandbox::videoContent(samplePath, 100000);
        // Connection: close goes just before the request's final blank line, so the server closes
        // after each reply, which a close-framed body needs.
        const auto get = [&](const std::string& range) {
            std::string request = rawGet(samplePath, range);
            request.insert(request.size() - 2, "Connection: close\r\n");
            return rawExchange(sandbox->port(), request);
        };
        // The first GET of the file is cut at 30000 bytes. The second comes whole, and a range
        // from 30000 comes whole with 70000 bytes.
        for (const auto& [range, first, length] :
             {std::tuple{std::string(), 0, 30000}, std::tuple{std::string(), 0, 100000},
              std::tuple{std::string("bytes=30000-"), 30000, 70000}}) {
            const RawReply reply = get(range);
            EXPECT_EQ(reply.status, range.empty() ? 200 : 206);
            std::string body = reply.body;
            // True for every reply except the first, cut one.
            const bool whole = length == (range.empty() ? 100000 : 70000);
            // Without a length, only the close ends a body.
            if (!whole || c.framing != BodyFraming::length) {
                EXPECT_TRUE(reply.closedByServer);
            }
            if (c.framing == BodyFraming::chunked) {
                const Unchunked decoded = unchunked(reply.body);
                EXPECT_EQ(decoded.ended, whole);
                body = decoded.body;
                EXPECT_NE(reply.headers.find("Transfer-Encoding: chunked"), std::string::npos);
            } else if (c.framing == BodyFraming::close) {
                // A close-framed reply is expected to carry no Content-Length, reported as -1.
                EXPECT_EQ(reply.contentLength, -1);
                EXPECT_NE(reply.headers.find("Connection: close"), std::string::npos);
            } else {
                EXPECT_EQ(reply.contentLength, range.empty() ? 100000 : 70000);
            }
            EXPECT_EQ(body.size(), static_cast<std::size_t>(length));
            EXPECT_TRUE(body == content.substr(static_cast<std::size_t>(first),
                                               static_cast<std::size_t>(length)));
        }
        // The cut is per file: another file's first reply is cut too.
        const std::string other = CourseSandbox::videoPath("1455026", "1002185002", 4);
        // The byte counter is per file: the other file starts at 0, and its first reply stops at
        // 30000.
        EXPECT_EQ(sandbox->videoBytesSent(other), 0);
        rawExchange(sandbox->port(), "GET " + other + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(sandbox->videoBytesSent(other), 30000);
    }
}

// A seeded share of the requests meets the three faults; the same seed gives every
// file the same faults in the same order, however the requests of several files mix.
TEST_F(VideoServing, ChaosGivesASeededShareOfFaults) {
    // 10 lessons × 6 qualities × 2 requests = 120 GETs, with one thread per file. Each file's two
    // requests run in turn. The outcome slot is ((lesson × 6) + quality − 1) × 2 + n; for example,
    // lesson 2, quality 3, n 1 gives slot 29.
    constexpr int lessons = 10;
    constexpr int requestsPerFile = 2;
    constexpr std::int64_t size = 2000;
    const auto outcomesOf = [&](CourseSandbox& server) {
        std::vector<std::string> outcomes(lessons * 6 * requestsPerFile);
        std::vector<std::thread> files;
        for (int lesson = 0; lesson < lessons; ++lesson) {
            for (int quality = 1; quality <= 6; ++quality) {
                files.emplace_back([&, lesson, quality] {
                    const std::string path = CourseSandbox::videoPath(
                        "2000000", std::to_string(3000001 + lesson), quality);
                    for (int n = 0; n < requestsPerFile; ++n) {
                        const auto start = Clock::now();
                        const RawReply reply = rawExchange(server.port(), rawGet(path));
                        std::string outcome = "other";
                        // A 503 without Retry-After, a cut at half the 2000 bytes, or a complete
                        // reply that took at least 2.9 s, counted as a stall.
                        if (reply.status == 503 &&
                            reply.headers.find("Retry-After") == std::string::npos)
                            outcome = "503";
                        else if (reply.status == 200 && reply.closedByServer &&
                                 reply.body.size() == size / 2)
                            outcome = "cut";
                        else if (reply.status == 200 && reply.complete())
                            outcome = Clock::now() - start >= std::chrono::milliseconds(2900)
                                          ? "stall"
                                          : "full";
                        outcomes[static_cast<std::size_t>(
                            ((lesson * 6) + quality - 1) * requestsPerFile + n)] = outcome;
                    }
                });
            }
        }
        for (auto& f : files)
            f.join();
        return outcomes;
    };
    const SandboxOptions options{.port = 0,
                                 .generatedLessons = lessons,
                                 .videoSize = size,
                                 .chaosRate = 0.25,
                                 .chaosSeed = 7};
    // Two sandboxes with the same seed serve at the same time, so requests mix differently on
    // each. Their outcomes must still match slot by slot.
    CourseSandbox first(options);
    CourseSandbox second(options);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    std::vector<std::string> firstOutcomes;
    std::thread firstRun([&] { firstOutcomes = outcomesOf(first); });
    const std::vector<std::string> secondOutcomes = outcomesOf(second);
    firstRun.join();
    EXPECT_EQ(firstOutcomes, secondOutcomes);
    std::map<std::string, int> counts;
    for (const std::string& outcome : firstOutcomes)
        ++counts[outcome];
    EXPECT_EQ(counts["other"], 0);
    for (const char* fault : {"503", "cut", "stall"})
        EXPECT_GE(counts[fault], 3) << fault;
    const int faults = counts["503"] + counts["cut"] + counts["stall"];
    // At a rate of 0.25, about 30 of 120 requests fault; 15 to 50 are accepted, with at least 3 of
    // each kind.
    EXPECT_GE(faults, 15); // of 120 requests, about 30
    EXPECT_LE(faults, 50);
}

TEST_F(VideoServing, CutRangeReplyEndsAfterHalfOfTheRange) {
    // The range 1000-1999 is 1000 bytes; the cut reply ends after half of them, 500, and only
    // those are counted.
    startWith({.videoSize = 100000, .cutFirst = 1});
    const RawReply reply = rawExchange(sandbox->port(), rawGet(samplePath, "bytes=1000-1999"));
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.contentLength, 1000);
    EXPECT_TRUE(reply.closedByServer);
    EXPECT_TRUE(reply.body == CourseSandbox::videoContentAt(samplePath, 1000, 500));
    EXPECT_EQ(sandbox->videoBytesSent(), 500);
}

// The rate limit is a lower bound on the time a reply takes, which no load on the
// machine can break; with the limit shared instead of per connection, four parallel
// replies would take four times as long.
TEST_F(VideoServing, RateLimitHoldsForEachConnectionSeparately) {
    // 50000 bytes at 100000 bytes per second take 0.5 s. Four files at once would take 2 s if the
    // limit were shared, so under 1.5 s shows it is per connection. 450 ms leaves room below the
    // 0.5 s.
    constexpr std::int64_t rate = 100000;
    constexpr int size = 50000; // 0.5 s at the rate
    startWith({.videoSize = size, .rateLimitPerConnection = rate});
    const auto start = Clock::now();
    std::atomic<int> complete = 0;
    std::vector<std::thread> downloads;
    for (int i = 0; i < 4; ++i) {
        downloads.emplace_back([&, i] {
            auto cli = client();
            // Qualities 1 to 4 make four distinct files.
            const auto res = cli.Get(CourseSandbox::videoPath("1455026", "1002185001", i + 1));
            if (res && res->status == 200 && res->body.size() == size) {
                ++complete;
            }
        });
    }
    for (auto& t : downloads) {
        t.join();
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(complete, 4);
    EXPECT_GE(elapsed, std::chrono::milliseconds(450)) << secondsSince(start);
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500)) << secondsSince(start);
    EXPECT_EQ(sandbox->videoBytesSent(), 4 * size);
}

TEST_F(VideoServing, StopEndsASlowReplyPromptly) {
    // 1 MiB at 2000 bytes per second would take over 500 s. Waiting for the first bytes makes sure
    // stop meets a reply in progress.
    startWith({.videoSize = 1 << 20, .rateLimitPerConnection = 2000});
    std::thread download([this] { client().Get(samplePath); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return sandbox->videoBytesSent() > 0; },
                                       std::chrono::seconds(5)));
    const auto start = Clock::now();
    sandbox->stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << secondsSince(start);
    download.join();
    // A sandbox starts once; after stop, start returns false.
    EXPECT_FALSE(sandbox->start()); // one run per sandbox
}

} // namespace
