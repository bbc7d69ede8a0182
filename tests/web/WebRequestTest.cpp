/*
 * Drives the request functions against a local RecordingHttpServer, which stores each raw request
 * it receives and answers with scripted replies, so tests can compare exact bytes on the wire. The
 * tests cover what is sent (verb, header completion, cookies, proxies) and how reply headers,
 * cookies and Location reach the caller's out-parameters. They also cover how redirects change the
 * verb and what failures leave in those out-parameters. Limits set through setWebLimits are put
 * back in TearDown after every test. The server keeps every request, so a test finds its own by
 * index, counting from the size before it sent them.
 */
#include "web/WebRequest.h"

#include "tests/support/LoopbackListener.h"
#include "tests/support/RecordingHttpServer.h"
#include "web/WebLimits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The User-Agent sent when the caller's headers name none; it replaces {agent} in expected
// requests.
const std::string defaultAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; 2Pac; .NET CLR 2.0.50727; .NET CLR "
    "3.0.04506.648; .NET CLR 3.5.21022)";
// Lines added when no caller line names them, each with its line end; they replace {defaults}.
const std::string defaultLines = "Accept: */*\r\n"
                                 "Accept-Language: zh-cn\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n";

// Replaces every occurrence, resuming after the inserted text so a replacement is never scanned
// again. For example, "{a}{a}" with "{a}" to "x" becomes "x{a}" and then "xx". Every caller passes
// a non-empty from.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Copies the bytes into a string of the same length, zero bytes included, so bodies can be
// compared with string literals.
std::string bytesOf(const ByteBuffer& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class WebRequest : public ::testing::Test {
protected:
    // setWebLimits changes settings that outlive a single test, so the defaults are restored after
    // each one.
    void TearDown() override { setWebLimits(WebLimits{}); }

    // A fresh server for each test, which is why request indexes start at zero in every test.
    RecordingHttpServer server;
};

// ---- What goes on the wire ---------------------------------------------------------

struct WireCase {
    const char* name;
    // 0 sends GET without a body, 1 sends POST with one, and 2 sends GET with one, as the cases
    // below show.
    int method;
    const char* body;
    // The caller's header lines; fetchBytes completes them in place.
    const char* headers;
    const char* cookies;
    const char* path;
    // The whole request as received; {host}, {url} and {agent} are filled in.
    const char* expected;
    // When null, the completed headers are not checked for that case.
    const char* completedHeaders; // {url} filled in
};

TEST_F(WebRequest, SendsExactlyTheVerbPathCompletedHeaderBlockAndBody) {
    const std::string largeBody(30, 'L');
    // Caller lines go out right after Host, with the session User-Agent placed first unless a
    // caller line names one. Each default line not found among the caller's lines is appended
    // after Referer, and matching is by exact case, so "accept:" does not stop Accept. A line
    // holding a bare line feed is left out of the request but stays in the completed headers. The
    // cookie text always goes out as its own Cookie line after the defaults.
    const WireCase cases[] = {
        {"get with nothing given", 0, "", "", "", "/a/b?x=1",
         "GET /a/b?x=1 HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nReferer: {url}\r\n"
         "{defaults}\r\n",
         "Referer: {url}\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
         "Content-Type: application/x-www-form-urlencoded"},
        {"post sends the text body", 1, "a=1&b=2", "", "", "/p",
         "POST /p HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nReferer: {url}\r\n"
         "{defaults}Content-Length: 7\r\n\r\na=1&b=2",
         nullptr},
        {"post with an empty body", 1, "", "", "", "/p",
         "POST /p HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nReferer: {url}\r\n"
         "{defaults}Content-Length: 0\r\n\r\n",
         nullptr},
        {"method 2 sends GET with the body", 2, "q=1", "", "", "/g",
         "GET /g HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nReferer: {url}\r\n"
         "{defaults}Content-Length: 3\r\n\r\nq=1",
         nullptr},
        {"method 0 ignores the body", 0, "ignored", "", "", "/g",
         "GET /g HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nReferer: {url}\r\n"
         "{defaults}\r\n",
         nullptr},
        {"every default line already there", 1, "x",
         "Referer: r\r\nAccept: text/html\r\nAccept-Language: en\r\nContent-Type: text/plain", "",
         "/p",
         "POST /p HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nReferer: r\r\n"
         "Accept: text/html\r\nAccept-Language: en\r\nContent-Type: text/plain\r\n"
         "Content-Length: 1\r\n\r\nx",
         "Referer: r\r\nAccept: text/html\r\nAccept-Language: en\r\nContent-Type: text/plain"},
        {"lower-case accept gets a second Accept line", 0, "", "accept: text/html", "", "/",
         "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\naccept: text/html\r\n"
         "Referer: {url}\r\n{defaults}\r\n",
         nullptr},
        {"user agent as the last line", 0, "", "Pragma: no-cache\r\nUser-Agent: X", "", "/",
         "GET / HTTP/1.1\r\nHost: {host}\r\nPragma: no-cache\r\nUser-Agent: X\r\n"
         "Referer: {url}\r\n{defaults}\r\n",
         nullptr},
        {"user agent as a middle line, any case", 0, "", "user-agent: X\r\nPragma: no-cache", "",
         "/",
         "GET / HTTP/1.1\r\nHost: {host}\r\nuser-agent: X\r\nPragma: no-cache\r\n"
         "Referer: {url}\r\n{defaults}\r\n",
         nullptr},
        // "User-Agent:" inside another line's name still gives the session agent, which
        // is then sent as the User-Agent: the value up to the end of that line.
        {"user agent named inside another header", 0, "", "Pragma: p\r\nX-User-Agent: Y", "", "/",
         "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: Y\r\nPragma: p\r\nX-User-Agent: Y\r\n"
         "Referer: {url}\r\n{defaults}\r\n",
         nullptr},
        {"an empty header value is sent empty", 0, "", "User-Agent:\r\nX-Empty: ", "", "/",
         "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent:\r\nX-Empty:\r\nReferer: {url}\r\n"
         "{defaults}\r\n",
         nullptr},
        // A line that merely contains "Accept:" or "Content-Type:" keeps the default line
        // out; libcurl must not put its own in either.
        {"no library default lines", 1, largeBody.c_str(), "X-Accept: a\r\nX-Content-Type: t", "",
         "/p",
         "POST /p HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nX-Accept: a\r\n"
         "X-Content-Type: t\r\nReferer: {url}\r\nAccept-Language: zh-cn\r\n"
         "Content-Length: 30\r\n\r\n{largeBody}",
         nullptr},
        {"a line with a control byte is not sent", 0, "", "X-Bad: a\nInjected: 1\r\nX-Tab: a\tb",
         "", "/",
         "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nX-Tab: a\tb\r\n"
         "Referer: {url}\r\n{defaults}\r\n",
         "X-Bad: a\nInjected: 1\r\nX-Tab: a\tb\r\nReferer: {url}\r\nAccept: */*\r\n"
         "Accept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded"},
        {"cookies always add a Cookie line", 0, "", "Cookie: old=1", "a=1; b=2", "/",
         "GET / HTTP/1.1\r\nHost: {host}\r\nUser-Agent: {agent}\r\nCookie: old=1\r\n"
         "Referer: {url}\r\n{defaults}Cookie: a=1; b=2\r\n\r\n",
         "Cookie: old=1\r\nReferer: {url}\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nCookie: a=1; b=2"},
        {"path bytes and fragment unescaped", 0, "", "", "",
         "/a/\xBF\xCE%20/./x?n=\xC4\xE3&b=<>#frag",
         "GET /a/\xBF\xCE%20/./x?n=\xC4\xE3&b=<>#frag HTTP/1.1\r\nHost: {host}\r\n"
         "User-Agent: {agent}\r\nReferer: {url}\r\n{defaults}\r\n",
         nullptr},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The count before sending lets this case find its own request among those that earlier
        // cases left on the server.
        const std::size_t before = server.requests().size();
        const std::string url = server.baseUrl() + c.path;
        std::string headers = c.headers;
        std::string cookies = c.cookies;
        ByteBuffer bodyBytes;
        // A byte buffer passed here comes back holding the body that was sent; reply cookies and
        // location are not asked for.
        fetchBytes(url, c.method, c.body, &cookies, nullptr, &headers, nullptr, false, &bodyBytes);
        // Waits until the server has stored this request before reading it.
        ASSERT_TRUE(server.waitForRequests(before + 1));
        // {defaults} goes first. None of the inserted texts holds another placeholder, so the
        // order of the remaining substitutions does not matter.
        std::string expected = replaceAll(c.expected, "{defaults}", defaultLines);
        expected = replaceAll(expected, "{host}", server.hostPort());
        expected = replaceAll(expected, "{agent}", defaultAgent);
        expected = replaceAll(expected, "{url}", url);
        expected = replaceAll(expected, "{largeBody}", largeBody);
        EXPECT_EQ(server.requests().at(before), expected);
        if (c.completedHeaders) {
            EXPECT_EQ(headers, replaceAll(c.completedHeaders, "{url}", url));
        }
        // Method 0 sends no body, so the buffer comes back empty even when text was given.
        EXPECT_EQ(bytesOf(bodyBytes), c.method == 0 ? "" : c.body);
    }
}

TEST_F(WebRequest, GivenBodyBytesWinOverTheTextBody) {
    // A zero byte in the middle; these bytes replace the text body and come back unchanged.
    ByteBuffer bodyBytes{'b', 0, 'y'};
    fetchBytes(server.baseUrl() + "/p", 1, "text body", nullptr, nullptr, nullptr, nullptr, false,
               &bodyBytes);
    ASSERT_TRUE(server.waitForRequests(1));
    // 24 bytes: 17 for the Content-Length line text, 4 for the two line ends and 3 for the body
    // with its zero byte. The length is given explicitly because of that zero.
    EXPECT_TRUE(server.requests()[0].ends_with(std::string("Content-Length: 3\r\n\r\nb\0y", 24)));
    EXPECT_EQ(bodyBytes, (ByteBuffer{'b', 0, 'y'}));
}

// libcurl would ask a large body to wait for "100 Continue"; the body goes out at once.
TEST_F(WebRequest, LargeBodyGoesOutWithoutExpect) {
    // (1 << 20) + 1 = 1048577 bytes, the number the Content-Length check below expects.
    const std::string body((1 << 20) + 1, 'B');
    server.setDefaultReply(ScriptedReply().withBody("got it"));
    EXPECT_EQ(fetchText(server.baseUrl() + "/big", 1, body), "got it");
    ASSERT_TRUE(server.waitForRequests(1));
    // Splits the raw request into request line, header block and body so each can be checked
    // alone.
    const RequestParts request = splitRequest(server.requests()[0]);
    EXPECT_EQ(request.requestLine, "POST /big HTTP/1.1");
    EXPECT_EQ(request.headerBlock.find("Expect"), std::string::npos);
    EXPECT_TRUE(request.headerBlock.ends_with("\r\nContent-Length: 1048577"));
    EXPECT_EQ(request.body.size(), body.size());
}

TEST_F(WebRequest, PlainHttpGoesThroughAGivenProxyInAbsoluteForm) {
    // The recording server plays the proxy, so requests meant for example.com arrive at it in
    // absolute form.
    const std::string proxy = server.hostPort();
    server.setDefaultReply(ScriptedReply().withBody("via proxy"));
    const std::string url = "http://Example.COM:8080/p?q=1";
    EXPECT_EQ(fetchText(url, 0, "", nullptr, nullptr, nullptr, nullptr, false, nullptr, &proxy),
              "via proxy");
    const std::string defaultPortUrl = "http://example.com/d";
    fetchText(defaultPortUrl, 0, "", nullptr, nullptr, nullptr, nullptr, false, nullptr, &proxy);
    ASSERT_TRUE(server.waitForRequests(2));
    // The host is lower-cased in both the request line and Host, and the explicit port 8080 is
    // kept. The second address has no port, and its request carries none.
    EXPECT_EQ(
        server.requests()[0],
        "GET http://example.com:8080/p?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: " +
            defaultAgent + "\r\nReferer: " + url + "\r\n" + defaultLines + "\r\n");
    EXPECT_TRUE(server.requests()[1].starts_with(
        "GET http://example.com/d HTTP/1.1\r\nHost: example.com\r\n"));
}

// Proxy variables of the environment are never used: a proxy left out and a proxy given
// empty both mean a direct connection.
TEST_F(WebRequest, EmptyOrLeftOutProxyConnectsDirectlyWhateverTheEnvironmentSays) {
    // A port where nothing listens: if any of these variables were used, the fetches would fail
    // instead of returning direct.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    ::setenv("HTTP_PROXY", deadProxy.c_str(), 1);
    ::setenv("all_proxy", deadProxy.c_str(), 1);
    server.setDefaultReply(ScriptedReply().withBody("direct"));
    const std::string empty;
    const std::string url = server.baseUrl() + "/x";
    // Three ways of leaving the proxy out: the defaults, an empty proxy string and the text call.
    EXPECT_EQ(bytesOf(fetchBytes(url)), "direct");
    EXPECT_EQ(
        bytesOf(fetchBytes(url, 0, "", nullptr, nullptr, nullptr, nullptr, false, nullptr, &empty)),
        "direct");
    EXPECT_EQ(fetchText(url), "direct");
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("all_proxy");
}

// An https address goes through the proxy in a CONNECT tunnel, with the proxy's
// credentials (decoded from the address) only in the CONNECT; a 407 there says so.
TEST_F(WebRequest, HttpsAddressGoesThroughTheProxyInATunnel) {
    // A separate server acts as the proxy and answers every request, the CONNECT included, with
    // 407.
    RecordingHttpServer proxyServer;
    proxyServer.setDefaultReply(
        ScriptedReply().withStatus(407, "Proxy Authentication Required").withBody("no"));
    HttpRequest request;
    request.url = "https://course.example:8443/x";
    // User name and password are percent-encoded in the proxy address and go out decoded.
    request.proxy = "http://al%20ice:p%40ss@" + proxyServer.hostPort();
    const HttpReply reply = fetch(request);
    EXPECT_EQ(reply.error, FetchError::proxyRefused);
    ASSERT_TRUE(proxyServer.waitForRequests(1));
    const std::string connect = proxyServer.requests()[0];
    EXPECT_TRUE(connect.starts_with("CONNECT course.example:8443 HTTP/1.1\r\n")) << connect;
    // "al ice:p@ss" in Basic credentials.
    EXPECT_NE(connect.find("Proxy-Authorization: Basic YWwgaWNlOnBAc3M=\r\n"), std::string::npos)
        << connect;
    EXPECT_TRUE(server.requests().empty());
}

// Through a proxy, a plain request carries the proxy's credentials to the proxy, and
// nowhere else: not in the completed header block a caller sees. A 407 from the proxy
// and a proxy that cannot be reached are failures of their own.
TEST_F(WebRequest, PlainRequestThroughAProxyWithCredentials) {
    // One queued reply per fetch below: the first call gets the body, the second the 407.
    server.queueReply(ScriptedReply().withBody("via proxy"));
    server.queueReply(ScriptedReply().withStatus(407, "Proxy Authentication Required"));
    HttpRequest request;
    request.url = "http://course.example/x";
    request.proxy = "http://alice:secret@" + server.hostPort() + "/";
    const HttpReply reply = fetch(request);
    // describe turns the error into text for the failure message.
    ASSERT_TRUE(reply.ok()) << describe(reply.error);
    EXPECT_EQ(bytesOf(reply.body), "via proxy");
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(server.requests()[0].starts_with("GET http://course.example/x HTTP/1.1\r\n"));
    EXPECT_NE(server.requests()[0].find("\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"),
              std::string::npos);
    // sentHeaders is the completed header block reported to the caller; neither the credential
    // header nor the password appears there.
    EXPECT_EQ(reply.sentHeaders.find("Proxy-Authorization"), std::string::npos);
    EXPECT_EQ(reply.sentHeaders.find("secret"), std::string::npos);

    EXPECT_EQ(fetch(request).error, FetchError::proxyRefused);
    // Nothing listens on this port, which is reported as unreachable rather than refused, both for
    // the http address and, after the url changes, for the https one.
    request.proxy = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    EXPECT_EQ(fetch(request).error, FetchError::proxyUnreachable);
    request.url = "https://course.example/x";
    EXPECT_EQ(fetch(request).error, FetchError::proxyUnreachable);
}

// ---- Replies -------------------------------------------------------------------------

TEST_F(WebRequest, SetCookieLinesAreMergedIntoTheCallersCookies) {
    server.queueReply(ScriptedReply()
                          .withHeader("Set-Cookie: b=3; path=/")
                          .withHeader("Set-Cookie: c=deleted; path=/")
                          .withHeader("Set-Cookie: d=4; path=/"));
    std::string cookies = "a=1; b=2";
    std::string replyCookies = "discarded";
    // replyCookies gets this reply's cookies alone, with the blanks between items removed. cookies
    // gets them merged as mergeCookies does: fresh items first, the deleted one dropped, and a=1
    // kept from the jar.
    fetchText(server.baseUrl() + "/", 0, "", &cookies, &replyCookies);
    EXPECT_EQ(replyCookies, "b=3;c=deleted;d=4");
    EXPECT_EQ(cookies, "b=3; d=4; a=1");

    // The merged text goes out with the next request.
    fetchText(server.baseUrl() + "/", 0, "", &cookies, &replyCookies);
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_NE(server.requests()[1].find("\r\nCookie: b=3; d=4; a=1\r\n"), std::string::npos);
    // The default reply sets no cookie, so the reply cookies come back empty instead of keeping
    // the earlier value.
    EXPECT_EQ(replyCookies, "");
}

// The whole header block is read, however long: cookies and targets at its end survive.
TEST_F(WebRequest, LongReplyHeaderBlockIsReadWhole) {
    // 200 filler lines of 54 to 56 bytes each, line ends included, push the block past 10800 bytes
    // ahead of the cookie and Location lines, which must still be read.
    ScriptedReply reply = ScriptedReply().withStatus(302, "Found");
    for (int i = 0; i < 200; ++i)
        reply.headerLines.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f'));
    reply.headerLines.push_back("Set-Cookie: late=1; path=/");
    reply.headerLines.push_back("Location: http://elsewhere/late");
    server.queueReply(reply);
    std::string cookies, location, replyHeaders;
    // The true here keeps the 302 from being followed, so the cookie and target of this very reply
    // are what come back.
    fetchText(server.baseUrl() + "/", 0, "", &cookies, nullptr, nullptr, &location, true, nullptr,
              nullptr, &replyHeaders);
    EXPECT_GT(replyHeaders.size(), 9000u);
    EXPECT_EQ(cookies, "late=1");
    EXPECT_EQ(location, "http://elsewhere/late");
}

struct FinalBlockCase {
    const char* name;
    const char* raw;
    const char* replyHeaders;
    const char* body;
};

TEST_F(WebRequest, ReplyHeadersAreThoseOfTheFinalReplyWithCrLfLineEnds) {
    // Interim 100 replies are left out of the reply headers, and bare line feeds become CRLF. A
    // body with no length is read until the connection closes.
    const FinalBlockCase cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: 1\r\n\r\n", "ok"},
        {"interim reply first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"},
        {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 4\nX-B: 2\n\ngone",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nX-B: 2\r\n\r\n", "gone"},
        {"body until close", "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\nerror page",
         "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", "error page"},
    };
    for (const FinalBlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sent byte for byte, so the line ends and the interim reply reach the client as written.
        server.queueReply(ScriptedReply().verbatim(c.raw));
        std::string location, replyHeaders;
        EXPECT_EQ(fetchText(server.baseUrl() + "/", 0, "", nullptr, nullptr, nullptr, &location,
                            false, nullptr, nullptr, &replyHeaders),
                  c.body);
        EXPECT_EQ(replyHeaders, c.replyHeaders);
        EXPECT_EQ(location, c.replyHeaders); // no Location line: the block itself
    }
}

TEST_F(WebRequest, LocationTakesTheTargetOrKeepsTheIncomingValue) {
    // Content-Location also counts as a Location line, and the blanks around its value are
    // trimmed.
    server.queueReply(ScriptedReply().withHeader("Content-Location:  /other.htm "));
    server.queueReply(ScriptedReply().withHeader("X-Nothing: 1"));
    std::string location;
    fetchText(server.baseUrl() + "/", 0, "", nullptr, nullptr, nullptr, &location);
    EXPECT_EQ(location, "/other.htm");
    // This reply has no Location line, and the value already in location comes back unchanged.
    fetchText(server.baseUrl() + "/", 0, "", nullptr, nullptr, nullptr, &location);
    EXPECT_EQ(location, "/other.htm");
}

TEST_F(WebRequest, BodyWithAZeroByteIsWholeAsBytesAndCutAsText) {
    // Five bytes with a zero byte in the middle.
    const std::string body("ab\0cd", 5);
    server.setDefaultReply(ScriptedReply().withBody(body));
    EXPECT_EQ(bytesOf(fetchBytes(server.baseUrl() + "/")), body);
    // The text form ends at the zero byte.
    EXPECT_EQ(fetchText(server.baseUrl() + "/"), "ab");
}

// ---- Redirects -----------------------------------------------------------------------

struct RedirectCase {
    int status;
    int method;
    const char* secondRequestLine;
    bool bodyKept;
};

TEST_F(WebRequest, RedirectsAreFollowedWithTheRightVerb) {
    // After 301, 302 or 303, a POST becomes a GET without the body, while 307 keeps both POST and
    // body. Method 2 still sends its body on the GET after 308, and a GET stays a GET.
    const RedirectCase cases[] = {
        {302, 1, "GET /next?a=1 HTTP/1.1", false}, {301, 1, "GET /next?a=1 HTTP/1.1", false},
        {303, 1, "GET /next?a=1 HTTP/1.1", false}, {307, 1, "POST /next?a=1 HTTP/1.1", true},
        {308, 2, "GET /next?a=1 HTTP/1.1", true},  {302, 0, "GET /next?a=1 HTTP/1.1", false},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.status);
        const std::size_t before = server.requests().size();
        server.queueReply(ScriptedReply()
                              .withStatus(c.status, "Moved")
                              .withHeader("Location: /next?a=1")
                              .withHeader("Set-Cookie: lost=1; path=/")
                              .withBody("moved"));
        // The reply after the redirect; only its cookie should reach the caller.
        server.queueReply(
            ScriptedReply().withHeader("Set-Cookie: kept=2; path=/").withBody("final"));
        std::string cookies, location, replyHeaders;
        EXPECT_EQ(fetchText(server.baseUrl() + "/first", c.method, "k=v", &cookies, nullptr,
                            nullptr, &location, false, nullptr, nullptr, &replyHeaders),
                  "final");
        ASSERT_TRUE(server.waitForRequests(before + 2));
        const std::string second = server.requests().at(before + 1);
        EXPECT_TRUE(second.starts_with(std::string(c.secondRequestLine) + "\r\n")) << second;
        EXPECT_EQ(second.ends_with("\r\n\r\nk=v"), c.bodyKept) << second;
        // The outputs are those of the final reply only.
        EXPECT_TRUE(replyHeaders.starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_EQ(location, replyHeaders);
        // The redirect reply's lost=1 is not merged; only the final reply's cookie is.
        EXPECT_EQ(cookies, "kept=2");
    }
}

TEST_F(WebRequest, NoRedirectReturnsTheRedirectReplyItself) {
    server.queueReply(ScriptedReply()
                          .withStatus(302, "Found")
                          .withHeader("Location:   http://h/x  ")
                          .withBody("see elsewhere"));
    HttpRequest request;
    request.url = server.baseUrl() + "/";
    request.noRedirect = true;
    const HttpReply reply = fetch(request);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(bytesOf(reply.body), "see elsewhere");
    // The blanks around the Location value are trimmed.
    EXPECT_EQ(reply.location, "http://h/x");
    EXPECT_TRUE(reply.headerBlock.starts_with("HTTP/1.1 302 Found\r\n"));
    // A request sent after it is the server's second: the redirect was not followed.
    request.url = server.baseUrl() + "/after";
    request.noRedirect = false;
    fetch(request);
    ASSERT_TRUE(server.waitForRequests(2));
    // Exactly two requests, so the 302 was not followed.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[1].starts_with("GET /after HTTP/1.1\r\n"));
}

TEST_F(WebRequest, RedirectToAnotherHostDropsTheCookieLine) {
    // The same server reached under the name localhost, which the request treats as a different
    // host from the first address.
    const std::string otherHost = "http://localhost:" + std::to_string(server.port());
    server.queueReply(
        ScriptedReply().withStatus(302, "Found").withHeader("Location: " + otherHost + "/there"));
    server.queueReply(ScriptedReply().withBody("there"));
    std::string cookies = "secret=1";
    EXPECT_EQ(fetchText(server.baseUrl() + "/", 0, "", &cookies), "there");
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_NE(server.requests()[0].find("Cookie: secret=1"), std::string::npos);
    EXPECT_TRUE(server.requests()[1].starts_with("GET /there HTTP/1.1\r\n"));
    // The jar given for the first host is not sent to the second.
    EXPECT_EQ(server.requests()[1].find("Cookie:"), std::string::npos);
}

TEST_F(WebRequest, EndlessRedirectsFail) {
    WebLimits limits;
    // With 3 allowed, the first request plus three followed redirects makes 4 requests; after that
    // the fetch fails and returns empty text.
    limits.maxRedirects = 3;
    setWebLimits(limits);
    server.setDefaultReply(
        ScriptedReply().withStatus(302, "Found").withHeader("Location: /again").withBody("loop"));
    EXPECT_EQ(fetchText(server.baseUrl() + "/"), "");
    EXPECT_EQ(server.requests().size(), 4u);
}

// ---- Failures -------------------------------------------------------------------------

TEST_F(WebRequest, ReplyCutInTheMiddleOfTheBodyGivesAnEmptyResult) {
    // A 100-byte body cut after 10 bytes, queued twice, once for each call.
    const ScriptedReply cut = ScriptedReply().withBody(std::string(100, 'x')).cutAfterBodyBytes(10);
    server.queueReply(cut);
    server.queueReply(cut);
    std::string replyHeaders;
    EXPECT_TRUE(fetchBytes(server.baseUrl() + "/", 0, "", nullptr, nullptr, nullptr, nullptr, false,
                           nullptr, nullptr, &replyHeaders)
                    .empty());
    // The header block already received is still reported even though the body is discarded.
    EXPECT_TRUE(replyHeaders.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(fetchText(server.baseUrl() + "/"), "");
}

TEST_F(WebRequest, BodyAboveTheCapIsNotKept) {
    WebLimits limits;
    // With a cap of 1000, a body of exactly 1000 bytes is kept and one of 1001 is refused. 5000
    // bytes sent until close are also refused once the count passes the cap.
    limits.maxBodyBytes = 1000;
    setWebLimits(limits);
    server.queueReply(ScriptedReply().withBody(std::string(1000, 'a')));
    server.queueReply(ScriptedReply().withBody(std::string(1001, 'b')));
    server.queueReply(ScriptedReply().verbatim("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                               std::string(5000, 'c')));
    EXPECT_EQ(fetchText(server.baseUrl() + "/").size(), 1000u);
    EXPECT_EQ(fetchText(server.baseUrl() + "/"), ""); // announced by its length
    EXPECT_EQ(fetchText(server.baseUrl() + "/"), ""); // found out while reading
}

struct DeadServerCase {
    const char* name;
    bool useClosedPort;
};

TEST_F(WebRequest, DeadServerEndsTheRequestAsFailedWithoutTouchingLocation) {
    WebLimits limits;
    // A short stall timeout lets the silent server fail the call well inside the 5-second check.
    limits.stallTimeout = 300ms;
    setWebLimits(limits);
    server.setDefaultReply(ScriptedReply().silent());
    for (const DeadServerCase c :
         {DeadServerCase{"never answers", false}, DeadServerCase{"nothing listens", true}}) {
        SCOPED_TRACE(c.name);
        // A closed port gives the case where nothing listens at all.
        const int port = c.useClosedPort ? closedLoopbackPort() : server.port();
        // Every out-parameter starts with a value so the test can see what the failure does to it.
        std::string location = "incoming", replyHeaders = "stale", headers, cookies = "a=1;b=2";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(fetchText("http://127.0.0.1:" + std::to_string(port) + "/", 1, "x", &cookies,
                            nullptr, &headers, &location, false, nullptr, nullptr, &replyHeaders),
                  "");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // Location keeps its value and the reply headers are emptied. The header block is still
        // completed with Referer, and the cookie text comes back with a blank after each
        // separator.
        EXPECT_EQ(location, "incoming");
        EXPECT_EQ(replyHeaders, "");
        EXPECT_TRUE(headers.starts_with("Referer: http://127.0.0.1:"));
        EXPECT_EQ(cookies, "a=1; b=2");
    }
}

TEST_F(WebRequest, UnusableAddressTouchesNothingAndSendsNothing) {
    // An address with a line break, one with no host, one with a space in the host, and one whose
    // port has 99999 appended.
    for (const std::string& url :
         {server.baseUrl() + "/x\r\nX-Injected: 1", std::string("http:///x"),
          std::string("http://bad host/x"), server.baseUrl().append("99999/x")}) {
        SCOPED_TRACE(url);
        std::string headers = "Pragma: p", location = "keep", cookies = "a = 1",
                    replyHeaders = "keep";
        ByteBuffer bodyBytes;
        EXPECT_EQ(fetchText(url, 1, "body", &cookies, nullptr, &headers, &location, false,
                            &bodyBytes, nullptr, &replyHeaders),
                  "");
        // None of the inputs changes; unlike the dead-server case, even the cookie text keeps its
        // blanks.
        EXPECT_EQ(headers, "Pragma: p");
        EXPECT_EQ(location, "keep");
        EXPECT_EQ(cookies, "a = 1");
        EXPECT_EQ(replyHeaders, "keep");
        EXPECT_TRUE(bodyBytes.empty());
    }
    // A usable request after them is the first the server sees.
    fetchText(server.baseUrl() + "/usable");
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /usable HTTP/1.1\r\n"));
}

TEST_F(WebRequest, CallsOnSeveralThreadsStayApart) {
    server.setDefaultReply(
        ScriptedReply().withHeader("Set-Cookie: s=1; path=/").withBody("shared"));
    std::vector<std::thread> threads;
    // Each thread owns one result and one cookie string; they share only the server.
    std::vector<std::string> results(6), cookies(6);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value, so each thread keeps its own index while the loop goes on.
        threads.emplace_back([&, i] {
            cookies[i] = "own=" + std::to_string(i);
            results[i] = fetchText(server.baseUrl() + "/" + std::to_string(i), 0, "", &cookies[i]);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], "shared");
        // The fresh s=1 comes first and each thread's own item stays, so no cookie text crossed
        // between threads.
        EXPECT_EQ(cookies[i], "s=1; own=" + std::to_string(i));
    }
}

} // namespace
