#pragma once
// The engine's own requests for a range of a task's address, made beside aria2 where
// aria2 keeps what the engine needs to know in its log: the status of a reply it gave up
// on (a refused address, a 503's Retry-After), and whether a body that ended with its
// connection was the whole file. Each request goes out with the task's headers and
// through the task's proxy, as aria2's requests do, and is a GET: signed addresses are
// often bound to GET, so a HEAD may be refused where the download would not be.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct RangeRequest {
    std::string url;
    std::string referrer; // sent as Referer when not empty
    std::string cookies;  // sent as Cookie when not empty
    std::string proxy;    // "http://[user:password@]host:port"; empty: direct
    // The first byte asked for; with `oneByte`, that byte only ("bytes=F-F"), otherwise
    // everything from it on ("bytes=F-").
    std::int64_t from = 0;
    bool oneByte = false;
    // No byte for this long, or no reply head within it, ends the request.
    std::chrono::seconds timeout{5};
    // Set by another thread to end the request within a second.
    const std::atomic<bool>* cancel = nullptr;
};

struct RangeReply {
    int status = 0;         // 0: no reply came (no connection, or none in time)
    bool fromProxy = false; // the proxy answered in the server's place (407, a refused tunnel)
    std::optional<std::int64_t> contentLength;
    std::optional<std::int64_t> rangeStart; // the first byte of a Content-Range
    std::optional<std::chrono::seconds> retryAfter;
    bool chunked = false;       // Transfer-Encoding: chunked
    std::int64_t bodyBytes = 0; // body bytes written to the file
    bool bodyComplete = false;  // the body ended as its framing says, or with the connection
};

// Asks for the range and throws its body away; a reply head and a byte at most.
RangeReply askRange(const RangeRequest& request);

// What to do with a reply's body, decided once its head is in: nothing (the request
// ends), or write it to the file from `writeAt` on, the file cut there first.
struct BodyPlan {
    bool write = false;
    std::int64_t writeAt = 0;
};

// Asks for the range and writes the body into the file at `path` as `plan` says for the
// reply's head. `progress` (may be null) is raised by each written block.
RangeReply fetchRangeInto(const RangeRequest& request, const std::string& path,
                          BodyPlan (*plan)(const RangeReply& head, std::int64_t from),
                          std::atomic<std::int64_t>* progress);
