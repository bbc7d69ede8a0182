#pragma once
// One complete HTTP or HTTPS exchange per call, over libcurl. The caller's header block
// is completed with the default lines (Referer, Accept, Accept-Language, Content-Type,
// Cookie) and sent with the verb, the path exactly as written in the address and the
// body; the cookies the reply sets are merged into the caller's cookie text. Nothing
// survives from one call to the next: no connection, no cookie store, no cache.
//
// Redirects: unless the request asks for none, 301, 302 and 303 go on with a GET
// without body, 307 and 308 repeat the request, at most WebLimits::maxRedirects times;
// Cookie and Authorization lines are not sent on to another host. A redirect that
// cannot be followed (no target, a scheme other than HTTP and HTTPS) is the final reply.
//
// `fetch` takes the request as one value and says why it failed; fetchBytes and
// fetchText are the older form with eleven arguments, thin wrappers over `fetch`, so
// that every request goes out through the same code. fetchAll (FetchBatch.h) runs
// several requests side by side, each exactly as `fetch` would.

#include "text/Text.h"

#include <chrono>
#include <cstddef>
#include <string>

// Why a request gave no usable reply. A reply with any HTTP status, 404 and 500
// included, is not a failure: its status says what the server meant.
enum class FetchError {
    none,
    badAddress,       // the address (or proxy) cannot be used; nothing was sent
    cannotResolve,    // the host name was not found
    cannotConnect,    // the server refused the connection or cannot be reached
    timedOut,         // no connection within the connect limit, or nothing moved for the
                      // stall limit (WebLimits.h)
    tlsFailed,        // the secure connection could not be set up
    noReply,          // the connection ended, or what came was not an HTTP reply, before
                      // a whole reply head arrived
    cutShort,         // the reply ended before its whole body arrived
    bodyTooLarge,     // the reply body is larger than the request's cap
    tooManyRedirects, // more redirects than WebLimits allows
    proxyUnreachable, // the proxy's name was not found or it refused the connection
    proxyRefused,     // the proxy answered 407: it wants (other) credentials
    cancelled,        // abandoned by the caller (fetchAll)
    otherFailure,     // anything else libcurl reports
};

// A short English phrase for logs and tests, such as "connection refused".
const char* describe(FetchError error);

struct HttpRequest {
    std::string url;
    // 1 sends "POST", every other value "GET"; any value but 0 sends `body`.
    int method = 0;
    std::string body;        // the request body's bytes (zero bytes allowed)
    std::string headers;     // extra header lines separated by "\r\n", no final "\r\n"
    std::string cookies;     // cookies to send: "a=1; b=2"
    bool noRedirect = false; // true returns a redirect reply instead of following it
    // The HTTP proxy this request goes through, "http://[user:password@]host:port" (user
    // and password percent-encoded; "host:port" alone is taken too); empty means a direct
    // connection, whatever the environment says. A plain-HTTP request is sent to the
    // proxy in absolute form, an HTTPS one through a CONNECT tunnel; the redirects of
    // the request go through the same proxy. The user and password go only to the proxy.
    std::string proxy;
    // Cap on the reply body; 0, or a value above WebLimits::maxBodyBytes, means that one.
    std::size_t maxBodyBytes = 0;
    // The whole exchange, redirects included, must be over within this; otherwise it
    // fails with FetchError::timedOut. 0: only the limits of WebLimits.h.
    std::chrono::milliseconds timeLimit{0};
    // How often fetchAll sends the request again, at once, after it failed on the way:
    // no reply, a reply cut short, a time-out, a connection that could not be made. A
    // reply with any status is no failure and is never sent again.
    int retries = 0;
};

struct HttpReply {
    FetchError error = FetchError::none;
    long status = 0;          // of the final reply; 0 when no reply head arrived
    ByteBuffer body;          // of the final reply; empty whenever `error` is set
    std::string headerBlock;  // the final reply's raw head, lines ending in "\r\n"; after a
                              // failure the head of the last reply that arrived, if any
    std::string sentHeaders;  // the request's header lines completed with the default ones
    std::string location;     // the target of the final reply's Location (or
                              // Content-Location) line; empty when there is none
    std::string replyCookies; // the name=value items the final reply set, joined by ";"
    std::string cookies;      // the request's cookies merged with `replyCookies`

    bool ok() const { return error == FetchError::none; }
};

// One request with its redirects. After FetchError::badAddress nothing was sent and only
// `cookies` is filled (the request's, unchanged).
HttpReply fetch(const HttpRequest& request);

// Arguments (a null pointer is an argument left out; an in/out one then acts as empty):
//   url           address of the request.
//   method        1 sends "POST", every other value "GET"; any value but 0 sends a body.
//   body          request body as text, used when `bodyBytes` is empty.
//   cookies       in: cookies to send ("a=1; b=2"); out: merged with the reply's cookies.
//   replyCookies  out: the name=value items the final reply set, joined by ";".
//   headers       in: extra header lines separated by "\r\n"; out: the completed block.
//   location      out: the final reply's Location (or Content-Location) target, else
//                 its header block; an incoming value survives when there is neither.
//   noRedirect    true returns a redirect reply instead of following it.
//   bodyBytes     request body as bytes; when empty and a body is sent, it receives the
//                 bytes of `body`.
//   proxy         the HTTP proxy, as HttpRequest::proxy; null or empty means a direct
//                 connection, whatever the environment says.
//   replyHeaders  out: the final reply's raw header block, lines ending in "\r\n";
//                 empty when no reply arrived.
//
// Result: the final reply's body, whatever its status. It is empty when the reply has
// no body and whenever the request fails: an address that cannot be used (then no
// argument is touched), a connection that cannot be made, a time-out (WebLimits.h), a
// reply cut short, a body above the size cap or too many redirects. These callers cannot
// tell a failure from an empty reply; they test the body for what they expect.
ByteBuffer fetchBytes(const std::string& url, int method = 0, const std::string& body = {},
                      std::string* cookies = nullptr, std::string* replyCookies = nullptr,
                      std::string* headers = nullptr, std::string* location = nullptr,
                      bool noRedirect = false, ByteBuffer* bodyBytes = nullptr,
                      const std::string* proxy = nullptr, std::string* replyHeaders = nullptr);

// fetchBytes with every argument passed on, its body turned into text: the bytes up to
// the first zero byte, unchanged.
std::string fetchText(const std::string& url, int method = 0, const std::string& body = {},
                      std::string* cookies = nullptr, std::string* replyCookies = nullptr,
                      std::string* headers = nullptr, std::string* location = nullptr,
                      bool noRedirect = false, ByteBuffer* bodyBytes = nullptr,
                      const std::string* proxy = nullptr, std::string* replyHeaders = nullptr);
