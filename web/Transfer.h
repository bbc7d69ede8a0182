#pragma once
// Used inside web/ only. One request on its way through its redirects: it completes the
// header block, sets up a libcurl easy handle for each exchange ("hop"), collects what
// the callbacks receive, decides where a redirect goes and builds the reply. Running the
// handles is left to the caller (FetchBatch.cpp), which drives them in a multi handle.

#include "web/WebLimits.h"
#include "web/WebRequest.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace web_detail {

using Clock = std::chrono::steady_clock;

// The target of the last line of a reply head that holds "Location:" (so a
// Content-Location line counts too), trimmed; none when no line holds it.
std::optional<std::string> locationTarget(std::string_view headerBlock);

void initialiseCurlOnce();

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// What the callbacks of one hop fill in.
struct Exchange {
    std::size_t maxBodyBytes = 0;
    ByteBuffer body;
    std::string headerBlock; // of the last reply whose head arrived
    bool headComplete = false;
    bool bodyTooLarge = false;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;

    void noteActivity() { lastActivity = Clock::now(); }
};

class Transfer {
public:
    // Reads the limits of WebLimits.h once; they hold for every hop. An unusable
    // address makes the transfer done at once, with FetchError::badAddress.
    explicit Transfer(const HttpRequest& request);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool done() const { return done_; }

    // A new easy handle set up for the next hop, owned by the transfer until that hop
    // is finished; null when it cannot be made (the transfer is then done).
    CURL* startHop();
    // The hop's handle (already out of any multi handle) ended with `code`. Either the
    // reply is final and the transfer done, or startHop() has the next hop.
    void finishHop(CURLcode code);
    // Ends the transfer at once with `error`; the hop's handle must be out of any multi
    // handle already.
    void abandon(FetchError error);

    // Nothing moved on the hop under way for longer than the stall limit, or the
    // request's time limit has passed.
    bool stalled(Clock::time_point now) const;

    // Why the transfer failed; FetchError::none while it runs or when it succeeded.
    FetchError error() const { return reply_.error; }
    HttpReply takeReply() { return std::move(reply_); }

private:
    struct Target {
        std::string connectUrl;
        std::string requestTarget;
        std::string hostLine; // only for a plain-HTTP request through a proxy
        std::string origin;   // scheme, host and port of the address: redirects compare it
        // A plain-HTTP request through a proxy with a user: its Basic credentials line.
        std::string proxyAuthorization;
        // An HTTPS request through a proxy: "http://host:port" of the tunnel's proxy.
        std::string tunnelProxy;
        std::string proxyUser;     // decoded
        std::string proxyPassword; // decoded
    };
    static std::optional<Target> targetOf(const std::string& url, const std::string& proxy);
    void finish(FetchError error);
    std::optional<FetchError> proxyError(CURLcode code) const;

    WebLimits limits_;
    std::optional<Clock::time_point> deadline_; // of the request's time limit
    std::string proxy_;
    std::string agent_;
    std::string body_;
    bool noRedirect_ = false;
    std::string firstOrigin_;
    // The hop under way
    std::string url_;
    bool post_ = false;
    bool sendBody_ = false;
    Target target_;
    std::string sentBlock_;
    int redirects_ = 0;
    CurlEasy handle_;
    CurlList headerList_;
    Exchange exchange_;
    std::string requestCookies_;

    bool done_ = false;
    HttpReply reply_;
};

} // namespace web_detail
