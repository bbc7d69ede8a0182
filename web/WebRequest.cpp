/*
 * Maps FetchError values to short phrases and runs every request as a batch through fetchAll.
 * fetchBytes copies its eleven arguments into an HttpRequest, calls fetch, then writes reply
 * fields back through each non-null pointer. fetchText only turns the resulting bytes into text. A
 * badAddress reply returns before any pointer is written.
 */
#include "web/WebRequest.h"

#include "web/FetchBatch.h"
#include "web/Transfer.h"

#include <span>

// otherFailure leaves the switch, so it shares the fallback phrase with any value outside the
// listed enumerators.
const char* describe(FetchError error) {
    switch (error) {
    case FetchError::none:
        return "no error";
    case FetchError::badAddress:
        return "unusable address";
    case FetchError::cannotResolve:
        return "host name not found";
    case FetchError::cannotConnect:
        return "connection refused or server unreachable";
    case FetchError::timedOut:
        return "timed out";
    case FetchError::tlsFailed:
        return "secure connection failed";
    case FetchError::noReply:
        return "no reply from the server";
    case FetchError::cutShort:
        return "reply cut short";
    case FetchError::bodyTooLarge:
        return "reply too large";
    case FetchError::tooManyRedirects:
        return "too many redirects";
    case FetchError::proxyUnreachable:
        return "proxy unreachable";
    case FetchError::proxyRefused:
        return "proxy refused the credentials";
    case FetchError::cancelled:
        return "cancelled";
    case FetchError::otherFailure:
        break;
    }
    return "request failed";
}

// A batch of one: a single request runs through the same code as requests side by side.
HttpReply fetch(const HttpRequest& request) {
    HttpReply result;
    // A batch of one request with one running at a time; the callback ignores the index because
    // only index 0 exists.
    fetchAll(std::span(&request, 1), 1,
             [&result](std::size_t, HttpReply reply) { result = std::move(reply); });
    return result;
}

ByteBuffer fetchBytes(const std::string& url, int method, const std::string& body,
                      std::string* cookies, std::string* replyCookies, std::string* headers,
                      std::string* location, bool noRedirect, ByteBuffer* bodyBytes,
                      const std::string* proxy, std::string* replyHeaders) {
    HttpRequest request;
    request.url = url;
    request.method = method;
    // Non-empty bodyBytes wins over the text body: with bodyBytes empty and body "a=1", "a=1" is
    // sent.
    request.body =
        bodyBytes && !bodyBytes->empty() ? std::string(bodyBytes->begin(), bodyBytes->end()) : body;
    request.headers = headers ? *headers : std::string();
    request.cookies = cookies ? *cookies : std::string();
    request.noRedirect = noRedirect;
    request.proxy = proxy ? *proxy : std::string();

    HttpReply reply = fetch(request);
    if (reply.error == FetchError::badAddress)
        return {}; // nothing was sent: no argument is touched
    if (headers)
        *headers = reply.sentHeaders;
    // Only when a body was sent (method not 0) and bodyBytes was empty does it receive body's
    // bytes.
    if (bodyBytes && method != 0 && bodyBytes->empty())
        *bodyBytes = textToBytes(body);
    if (cookies)
        *cookies = reply.cookies;
    if (replyCookies)
        *replyCookies = reply.replyCookies;
    if (replyHeaders)
        *replyHeaders = reply.headerBlock;
    if (location) {
        // Without a Location or Content-Location line the incoming value stays as it is.
        if (auto target = web_detail::locationTarget(reply.headerBlock))
            *location = std::move(*target);
        // Only an empty location gets the whole header block, so a non-empty incoming value is
        // never overwritten by it.
        if (location->empty())
            *location = reply.headerBlock;
    }
    // A failure still leaves the out arguments filled above; only the result is empty.
    if (!reply.ok())
        return {};
    return std::move(reply.body);
}

std::string fetchText(const std::string& url, int method, const std::string& body,
                      std::string* cookies, std::string* replyCookies, std::string* headers,
                      std::string* location, bool noRedirect, ByteBuffer* bodyBytes,
                      const std::string* proxy, std::string* replyHeaders) {
    return bytesToText(fetchBytes(url, method, body, cookies, replyCookies, headers, location,
                                  noRedirect, bodyBytes, proxy, replyHeaders));
}
