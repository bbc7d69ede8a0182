/*
 * Makes one libcurl GET for a byte range per call and gathers the reply head into a RangeReply as
 * its header lines arrive. askRange and fetchRangeInto each fill an Exchange and pass it to
 * exchange(), which sets curl's options and routes header lines to takeHeaderLine and body blocks
 * to onBody. At the first body byte, onBody asks the plan once what to do. It then either ends the
 * transfer, or opens and cuts the file and writes each block at a running offset.
 */
#include "engine/RangeRequest.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

// curl_global_init runs once per process, on the first request made.
std::once_flag curlReady;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// At most 18 digits, so stoll cannot overflow; empty text, a sign or a space gives nothing (e.g.
// "+5").
std::optional<std::int64_t> digitsOf(const std::string& text) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

// Seconds, or an HTTP date; a date in the past asks for no wait.
std::optional<std::chrono::seconds> retryAfterOf(const std::string& value) {
    // A number of seconds is cut to a day ("120" gives 120 s); other text is read as a date, and
    // curl_getdate gives -1 when it cannot.
    if (const auto seconds = digitsOf(value))
        return std::chrono::seconds(std::min<std::int64_t>(*seconds, 24 * 3600));
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when < 0)
        return std::nullopt;
    return std::chrono::seconds(std::max<std::int64_t>(when - std::time(nullptr), 0));
}

// One request's state, shared with curl's callbacks.
struct Exchange {
    RangeReply reply;
    std::int64_t from = 0;
    BodyPlan (*plan)(const RangeReply&, std::int64_t) = nullptr;
    std::string path;
    std::atomic<std::int64_t>* progress = nullptr;
    // Set at the first body block, so the plan is asked at most once per request.
    bool decided = false;
    BodyPlan chosen;
    int fd = -1;
    // The next offset to write: it starts at the chosen writeAt and advances by each block
    // written.
    std::int64_t writeAt = 0;

    ~Exchange() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Each reply head starts afresh: a redirect's head is followed by the target's.
void takeHeaderLine(Exchange& exchange, const std::string& line) {
    RangeReply& reply = exchange.reply;
    // A status line resets the reply but keeps fromProxy; "HTTP/1.1 206 Partial Content" gives
    // 206, and a line with no space leaves 0.
    if (line.starts_with("HTTP/")) {
        const bool viaProxy = reply.fromProxy;
        reply = RangeReply{};
        reply.fromProxy = viaProxy;
        const auto space = line.find(' ');
        if (space != std::string::npos)
            reply.status = std::atoi(line.c_str() + space + 1);
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = lowered(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "content-length") {
        reply.contentLength = digitsOf(value);
    } else if (name == "content-range" && lowered(value).starts_with("bytes ")) {
        const std::string range = value.substr(6); // "first-last/length"
        reply.rangeStart = digitsOf(trimmed(range.substr(0, range.find('-'))));
    } else if (name == "retry-after") {
        reply.retryAfter = retryAfterOf(value);
    } else if (name == "transfer-encoding") {
        reply.chunked = lowered(value).find("chunked") != std::string::npos;
    }
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
    takeHeaderLine(*static_cast<Exchange*>(context), std::string(data, size * count));
    // Returning the whole size takes the line; any other count would abort the transfer.
    return size * count;
}

bool openForWriting(Exchange& exchange) {
    // Without O_CREAT the file must already exist; ftruncate drops everything past writeAt before
    // the body is written.
    exchange.fd = ::open(exchange.path.c_str(), O_WRONLY | O_CLOEXEC);
    return exchange.fd >= 0 && ::ftruncate(exchange.fd, exchange.chosen.writeAt) == 0;
}

// The body: thrown away after its first byte when nothing is to be written, else
// written in order from the chosen place on.
size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    // By the first body byte the head is complete. Without a plan, chosen keeps write=false.
    // Returning less than `length` makes curl abort with a write error, which leaves bodyComplete
    // false.
    if (!exchange.decided) {
        exchange.decided = true;
        if (exchange.plan)
            exchange.chosen = exchange.plan(exchange.reply, exchange.from);
        exchange.writeAt = exchange.chosen.writeAt;
        if (exchange.chosen.write && !openForWriting(exchange))
            return 0;
    }
    if (!exchange.chosen.write)
        return 0; // ends the request: its head was all that was wanted
    // pwrite may write less than asked, so the loop runs until the block is on disk; bodyBytes and
    // progress count only what was written.
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::pwrite(exchange.fd, data + done, length - done, exchange.writeAt);
        if (n <= 0)
            return 0;
        done += static_cast<size_t>(n);
        exchange.writeAt += n;
        exchange.reply.bodyBytes += n;
        if (exchange.progress)
            *exchange.progress += n;
    }
    return length;
}

// A nonzero return aborts the transfer; with no cancel flag it never does.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(context);
    return cancel && cancel->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

RangeReply exchange(const RangeRequest& request, Exchange& state) {
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return {};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // curl_slist_append returns the list's head or null. Releasing before reset keeps the list
    // alive, since the new head still holds it. On failure the old list stays and the header is
    // skipped.
    const auto addHeader = [&headers](const std::string& line) {
        if (curl_slist* longer = curl_slist_append(headers.get(), line.c_str())) {
            (void)headers.release();
            headers.reset(longer);
        }
    };
    if (!request.referrer.empty())
        addHeader("Referer: " + request.referrer);
    if (!request.cookies.empty())
        addHeader("Cookie: " + request.cookies);
    // With from=100, oneByte gives "100-100", otherwise "100-".
    const std::string range = std::to_string(request.from) + "-" +
                              (request.oneByte ? std::to_string(request.from) : std::string());
    // One figure serves as both the connect limit and the stall limit: under 1 byte/s for that
    // many seconds aborts.
    const long seconds = static_cast<long>(request.timeout.count());
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // An empty proxy is a direct connection, whatever the environment names.
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // Time-outs then work without signals, which matters off the main thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, request.cancel);
    const CURLcode result = curl_easy_perform(handle);
    long connectCode = 0;
    // The proxy's reply to CONNECT; it stays 0 when no tunnel was made.
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 300 || state.reply.status == 407) {
        // The proxy refused the tunnel or the credentials: the server was never asked.
        state.reply.fromProxy = true;
        state.reply.status = connectCode >= 300 ? static_cast<int>(connectCode) : 407;
    }
    // Any curl error, including an abort by a callback or by cancel, leaves the body incomplete.
    state.reply.bodyComplete = result == CURLE_OK;
    return state.reply;
}

} // namespace

RangeReply askRange(const RangeRequest& request) {
    // No plan: chosen keeps write=false, so the first body byte ends the request.
    Exchange state;
    state.from = request.from;
    return exchange(request, state);
}

RangeReply fetchRangeInto(const RangeRequest& request, const std::string& path,
                          BodyPlan (*plan)(const RangeReply& head, std::int64_t from),
                          std::atomic<std::int64_t>* progress) {
    Exchange state;
    state.from = request.from;
    state.plan = plan;
    state.path = path;
    state.progress = progress;
    RangeReply reply = exchange(request, state);
    // A reply with an empty body still gets its plan: a 200 of no bytes replaces the file.
    if (!state.decided && plan && reply.status != 0 && reply.bodyComplete) {
        const BodyPlan chosen = plan(reply, request.from);
        if (chosen.write) {
            state.chosen = chosen;
            if (!openForWriting(state))
                reply.bodyComplete = false;
        }
    }
    return reply;
}
