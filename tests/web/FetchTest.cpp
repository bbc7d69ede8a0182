// fetch: what the reply says when a request fails, and the per-request body cap.
// fetchAll: replies handed over by index as they finish, the bound on requests in
// flight, kept-alive connections, requests sent byte for byte as fetch sends them, and
// abandoning a run.
#include "web/FetchBatch.h"
#include "web/WebLimits.h"
#include "web/WebRequest.h"

#include "tests/support/LoopbackListener.h"
#include "tests/support/RecordingHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns a reply body into a string so it can be compared with a scripted body or an echoed path.
std::string bytesOf(const ByteBuffer& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The path of a recorded request ("POST /a?b HTTP/1.1" gives "/a?b").
std::string pathOf(const std::string& request) {
    const std::string line = splitRequest(request).requestLine;
    // The path lies between the first space and the last one, so the method and protocol version
    // are cut off.
    const std::size_t start = line.find(' ') + 1;
    return line.substr(start, line.rfind(' ') - start);
}

// Builds a request that carries a body, with method set to 1; every other field keeps its default.
HttpRequest post(const std::string& url, const std::string& body) {
    HttpRequest request;
    request.url = url;
    request.method = 1;
    request.body = body;
    return request;
}

class Fetch : public ::testing::Test {
protected:
    // Tests change the process-wide limits; TearDown restores the defaults so the next test starts
    // from them even after a failed check.
    void TearDown() override { setWebLimits(WebLimits{}); }

    // A fresh recording server for each test; its baseUrl is where the requests go.
    RecordingHttpServer server;
};

// ---- fetch: why a request failed -------------------------------------------------------

struct FailureCase {
    const char* name;
    ScriptedReply reply;
    std::string url; // empty: the server's address
    // Rows with 0 still receive their bodies in full, as the 500 row with "broken" shows.
    std::size_t maxBodyBytes;
    FetchError error;
    // The status read before the failure, or 0 when no status line arrived.
    long status;
};

TEST_F(Fetch, ReplySaysWhyTheRequestFailed) {
    WebLimits limits;
    // 300 ms keeps the silent-server row short, and the limit of two ends the loop, whose Location
    // sends each request back to the same server.
    limits.stallTimeout = 300ms;
    limits.maxRedirects = 2;
    setWebLimits(limits);
    const std::string loop = "Location: /again";
    const FailureCase cases[] = {
        {"unusable address", {}, "http://bad host/x", 0, FetchError::badAddress, 0},
        // An empty label is refused before any name server is asked.
        {"host name not resolved", {}, "http://a..b/x", 0, FetchError::cannotResolve, 0},
        {"nothing listens",
         {},
         "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/",
         0,
         FetchError::cannotConnect,
         0},
        {"server never answers", ScriptedReply().silent(), "", 0, FetchError::timedOut, 0},
        {"not an HTTP reply", ScriptedReply().verbatim("hello\r\n\r\n"), "", 0, FetchError::noReply,
         0},
        {"head cut short", ScriptedReply().verbatim("HTTP/1.1 200 OK\r\nContent-Le"), "", 0,
         FetchError::noReply, 200},
        {"body cut short", ScriptedReply().withBody(std::string(100, 'x')).cutAfterBodyBytes(10),
         "", 0, FetchError::cutShort, 200},
        {"announced body above the cap", ScriptedReply().withBody(std::string(1001, 'b')), "", 1000,
         FetchError::bodyTooLarge, 200},
        {"body up to close above the cap",
         ScriptedReply().verbatim("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                  std::string(5000, 'c')),
         "", 1000, FetchError::bodyTooLarge, 200},
        {"redirect loop", ScriptedReply().withStatus(302, "Found").withHeader(loop), "", 0,
         FetchError::tooManyRedirects, 302},
        {"error status with a body", ScriptedReply().withStatus(500, "Oops").withBody("broken"), "",
         0, FetchError::none, 500},
        {"body exactly at the cap", ScriptedReply().withBody(std::string(1000, 'a')), "", 1000,
         FetchError::none, 200},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.setDefaultReply(c.reply);
        // Every row posts the same body and cookies; rows with no URL go to the server's /x.
        HttpRequest request = post(c.url.empty() ? server.baseUrl() + "/x" : c.url, "a=1");
        request.maxBodyBytes = c.maxBodyBytes;
        // No space after the semicolon, so the expected cookies below show whether fetch rewrote
        // them as "a=1; b=2".
        request.cookies = "a=1;b=2";
        const auto start = Clock::now();
        const HttpReply reply = fetch(request);
        // Every failure must come back within 5 s, so none may wait on a longer limit.
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(reply.error, c.error) << describe(reply.error);
        // ok() is true exactly when error is none, whatever the status, as the 500 row shows.
        EXPECT_EQ(reply.ok(), c.error == FetchError::none);
        EXPECT_EQ(reply.status, c.status);
        if (c.error == FetchError::none) {
            EXPECT_EQ(bytesOf(reply.body), c.reply.body);
        } else {
            // A failed request hands over no partial body, not even the 10 bytes of the cut row.
            EXPECT_TRUE(reply.body.empty());
        }
        // Outputs are filled whether or not the request got through, but never for an
        // address that could not be used.
        EXPECT_EQ(reply.cookies, c.error == FetchError::badAddress ? "a=1;b=2" : "a=1; b=2");
        EXPECT_EQ(reply.sentHeaders.empty(), c.error == FetchError::badAddress);
    }
}

// A request's own time limit ends it whatever the process-wide limits allow; a request
// that failed on the way is sent again as often as it asks, each try with its own time
// limit, and only its last reply is handed over.
TEST_F(Fetch, ARequestHasItsOwnTimeLimitAndRetries) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        int retries;
        FetchError error;
        // How many requests the server must have recorded, retries included.
        std::size_t requests;
    };
    const ScriptedReply cut = ScriptedReply().withBody(std::string(100, 'x')).cutAfterBodyBytes(10);
    const ScriptedReply whole = ScriptedReply().withBody("whole");
    const ScriptedReply silent = ScriptedReply().silent();
    const ScriptedReply failing = ScriptedReply().withStatus(503, "Busy").withBody("busy");
    // With one retry, "silent twice" makes two tries that each time out after 300 ms, so the third
    // queued reply is never requested; a 503 counts as a reply and is not retried.
    const Case cases[] = {
        {"cut, no retry", {cut, whole}, 0, FetchError::cutShort, 1},
        {"cut, then whole", {cut, whole}, 1, FetchError::none, 2},
        {"silent, then whole", {silent, whole}, 1, FetchError::none, 2},
        {"silent twice", {silent, silent, whole}, 1, FetchError::timedOut, 2},
        {"an error status is a reply", {failing, whole}, 1, FetchError::none, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHttpServer replies;
        for (const ScriptedReply& reply : c.replies)
            replies.queueReply(reply);
        HttpRequest request = post(replies.baseUrl() + "/x", "a=1");
        // 300 ms per try, while the process-wide limits stay at their defaults.
        request.timeLimit = 300ms;
        request.retries = c.retries;
        const auto start = Clock::now();
        const HttpReply reply = fetch(request);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_EQ(reply.error, c.error) << describe(reply.error);
        EXPECT_EQ(replies.requests().size(), c.requests);
        if (c.error == FetchError::none) {
            // The body handed over is that of the last request made, entry requests - 1 of the
            // queue.
            EXPECT_EQ(bytesOf(reply.body), c.replies[c.requests - 1].body);
        }
    }
}

// A cap above the process-wide one does not lift it.
TEST_F(Fetch, RequestCapNeverExceedsTheProcessWideCap) {
    WebLimits limits;
    limits.maxBodyBytes = 100;
    setWebLimits(limits);
    // 101 bytes: one over the process-wide 100 and far under the request's own 1000.
    server.setDefaultReply(ScriptedReply().withBody(std::string(101, 'x')));
    HttpRequest request;
    request.url = server.baseUrl() + "/";
    request.maxBodyBytes = 1000;
    EXPECT_EQ(fetch(request).error, FetchError::bodyTooLarge);
}

// The reply describes only the second of two queued replies: its head, status, body, its
// Content-Location as location and its own Set-Cookie. The cookie "gone" set with the redirect is
// in neither cookie field, and the returned b=3 replaces the sent b=2 and comes first.
TEST_F(Fetch, ReplyCarriesTheFinalReplysHeadAndCookies) {
    server.queueReply(ScriptedReply()
                          .withStatus(302, "Found")
                          .withHeader("Location: /next")
                          .withHeader("Set-Cookie: gone=1; path=/"));
    server.queueReply(ScriptedReply()
                          .withStatus(404, "Not Found")
                          .withHeader("Set-Cookie: b=3; path=/")
                          .withHeader("Content-Location: /other")
                          .withBody("missing"));
    HttpRequest request;
    request.url = server.baseUrl() + "/first";
    request.cookies = "a=1; b=2";
    request.headers = "X-Mine: 1";
    const HttpReply reply = fetch(request);
    // A 404 still counts as ok, since ok depends only on error.
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(bytesOf(reply.body), "missing");
    EXPECT_TRUE(reply.headerBlock.starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(reply.headerBlock.ends_with("\r\n\r\n"));
    EXPECT_EQ(reply.location, "/other");
    EXPECT_EQ(reply.replyCookies, "b=3");
    EXPECT_EQ(reply.cookies, "b=3; a=1");
    // The custom headers come first, followed by a Referer set to the URL the request was made
    // for.
    EXPECT_TRUE(reply.sentHeaders.starts_with("X-Mine: 1\r\nReferer: " + request.url + "\r\n"));
}

// ---- fetchAll ------------------------------------------------------------------------

// Request i goes to "/i"; the reply echoes the path.
std::vector<HttpRequest> numberedPosts(const RecordingHttpServer& server, std::size_t count) {
    std::vector<HttpRequest> requests;
    for (std::size_t i = 0; i < count; ++i) {
        // A non-ASCII byte pair in the body extends the comparison with fetch beyond ASCII; the
        // header and cookie differ by index, so each recorded request is distinct.
        HttpRequest request = post(server.baseUrl() + "/" + std::to_string(i),
                                   "lesson=" + std::to_string(i) + "&course=\xBF\xCE");
        request.headers = "X-Index: " + std::to_string(i);
        request.cookies = "s=" + std::to_string(i);
        requests.push_back(request);
    }
    return requests;
}

// Answers each request with its own path, so a delivered body names the request it answers.
ScriptedReply echoPath(const std::string& request) {
    return ScriptedReply().withBody(pathOf(request));
}

// One call of the reply handler; runAll keeps these in call order.
struct Delivery {
    std::size_t index;
    HttpReply reply;
};

// Collects every handler call in order; an empty CancelCheck is passed unless one is given.
std::vector<Delivery> runAll(const std::vector<HttpRequest>& requests, std::size_t maxInFlight,
                             const CancelCheck& cancelled = {}) {
    std::vector<Delivery> deliveries;
    fetchAll(
        requests, maxInFlight,
        [&](std::size_t index, HttpReply reply) {
            deliveries.push_back({index, std::move(reply)});
        },
        cancelled);
    return deliveries;
}

// Each index exactly once, with its own reply; a redirected request ends at its target;
// a dead request is timed out on its own while the others are handed over before it.
TEST_F(Fetch, AllHandsOverEachReplyWithItsIndexAsSoonAsItIsDone) {
    WebLimits limits;
    limits.stallTimeout = 500ms;
    // 500 ms is the limit that times out the silent /0, and /3 redirects to /3/moved, whose echoed
    // path proves the redirect was followed.
    setWebLimits(limits);
    server.setKeepAlive(true);
    server.setResponder([](const std::string& request) {
        const std::string path = pathOf(request);
        if (path == "/0")
            return ScriptedReply().silent();
        if (path == "/3")
            return ScriptedReply().withStatus(302, "Found").withHeader("Location: /3/moved");
        return echoPath(request);
    });
    const std::vector<HttpRequest> requests = numberedPosts(server, 8);
    const std::vector<Delivery> deliveries = runAll(requests, 6);

    ASSERT_EQ(deliveries.size(), requests.size());
    // With eight requests and a bound of six, /0 is handed over last, after the other seven
    // arrived while it waited.
    EXPECT_EQ(deliveries.back().index, 0u);
    EXPECT_EQ(deliveries.back().reply.error, FetchError::timedOut);
    std::map<std::size_t, std::string> bodies;
    for (const Delivery& delivery : deliveries) {
        // emplace reports false for an index already seen, which flags a double delivery.
        EXPECT_TRUE(bodies.emplace(delivery.index, bytesOf(delivery.reply.body)).second)
            << "index " << delivery.index << " handed over twice";
        if (delivery.index != 0) {
            EXPECT_TRUE(delivery.reply.ok()) << describe(delivery.reply.error);
        }
    }
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(bodies[i], i == 3 ? "/3/moved" : "/" + std::to_string(i));
}

struct InFlightCase {
    std::size_t maxInFlight;
    bool keepAlive;
    // The most requests the server must see waiting at once; replies are held until that many
    // arrive.
    std::size_t mostAtOnce;
    std::size_t mostConnections; // 0: no bound
};

// 12 requests: never more than the bound at once and, with kept-alive connections, no
// more connections than that; every request goes out exactly as fetch sends it, also
// when the server closes each connection after its reply.
TEST_F(Fetch, AllKeepsTheBoundReusesConnectionsAndSendsWhatFetchSends) {
    // A bound of 0 behaves like 1: requests go out one at a time over at most one connection.
    const InFlightCase cases[] = {
        {6, true, 6, 6},
        {6, false, 6, 0},
        {0, true, 1, 1},
    };
    for (const InFlightCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxInFlight << (c.keepAlive ? " kept alive" : ""));
        RecordingHttpServer batchServer;
        batchServer.setKeepAlive(c.keepAlive);
        batchServer.setResponder(echoPath);
        // Replies wait until the bound is reached, so that reaching it is certain.
        batchServer.holdRepliesUntilWaiting(c.mostAtOnce, 5s);
        const std::vector<HttpRequest> requests = numberedPosts(batchServer, 12);
        const std::vector<Delivery> deliveries = runAll(requests, c.maxInFlight);

        ASSERT_EQ(deliveries.size(), requests.size());
        for (const Delivery& delivery : deliveries) {
            EXPECT_TRUE(delivery.reply.ok()) << describe(delivery.reply.error);
            EXPECT_EQ(bytesOf(delivery.reply.body), "/" + std::to_string(delivery.index));
        }
        EXPECT_EQ(batchServer.mostRequestsAtOnce(), c.mostAtOnce);
        if (c.mostConnections != 0) {
            EXPECT_LE(batchServer.connectionsAccepted(), c.mostConnections);
        }

        // The batch's requests are set aside, holding is turned off, and each request is sent
        // again by fetch alone; both sets are sorted because the batch sends in no fixed order,
        // then must be equal byte for byte.
        std::vector<std::string> sentByBatch = batchServer.requests();
        batchServer.holdRepliesUntilWaiting(0, 0ms);
        for (const HttpRequest& request : requests)
            fetch(request);
        std::vector<std::string> all = batchServer.requests();
        std::vector<std::string> sentByFetch(all.begin() + sentByBatch.size(), all.end());
        std::ranges::sort(sentByBatch);
        std::ranges::sort(sentByFetch);
        EXPECT_EQ(sentByBatch, sentByFetch);
    }
}

// The cancel check turns true once the server has recorded 4 requests, which with a bound of 4
// means every first request is out and getting no answer. fetchAll must then hand all 10 indexes
// over as cancelled, unsent ones included, close every connection and return quickly.
TEST_F(Fetch, CancelledRunReturnsPromptlyAndClosesEverything) {
    server.setKeepAlive(true);
    server.setDefaultReply(ScriptedReply().silent());
    const std::vector<HttpRequest> requests = numberedPosts(server, 10);
    std::size_t handedOver = 0;
    std::vector<std::size_t> indices;
    const auto start = Clock::now();
    fetchAll(
        requests, 4,
        [&](std::size_t index, HttpReply reply) {
            ++handedOver;
            indices.push_back(index);
            EXPECT_EQ(reply.error, FetchError::cancelled);
        },
        [&] { return server.requests().size() >= 4; });
    EXPECT_LT(Clock::now() - start, 3s); // the stall limit is a minute
    EXPECT_EQ(handedOver, requests.size());
    std::ranges::sort(indices);
    for (std::size_t i = 0; i < indices.size(); ++i)
        EXPECT_EQ(indices[i], i);
    EXPECT_TRUE(server.waitForNoOpenConnection());
    // No request beyond the first four went out.
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(handedOver, requests.size()); // nothing came after the return

    // Cancelled before anything started: nothing goes out.
    EXPECT_EQ(runAll(requests, 4, [] { return true; }).size(), requests.size());
    EXPECT_EQ(server.requests().size(), 4u);
}

// Only /0 is answered, so the handler throws on that first delivery while three requests still
// wait on silent kept-alive connections; the exception must leave fetchAll, and the server must
// then see every connection closed.
TEST_F(Fetch, ExceptionFromTheReplyHandlerLeavesNoConnectionOpen) {
    server.setKeepAlive(true);
    server.setResponder([](const std::string& request) {
        return pathOf(request) == "/0" ? echoPath(request) : ScriptedReply().silent();
    });
    const std::vector<HttpRequest> requests = numberedPosts(server, 4);
    EXPECT_THROW(
        fetchAll(requests, 4, [](std::size_t, HttpReply) { throw std::runtime_error("stop"); }),
        std::runtime_error);
    EXPECT_TRUE(server.waitForNoOpenConnection());
}

} // namespace
