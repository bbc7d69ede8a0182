#pragma once
// The bundled stand-in for the course platform: the plain-call endpoint that answers
// the course plan and video information calls, the course introduction pages, and the
// video files the answers point to. It listens on 127.0.0.1 only. Tests, benchmarks
// and ./run use it; options add latency, rate limits and faults.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What one video GET request meets instead of its plain reply.
enum class VideoFault {
    none,        // the plain reply
    unavailable, // 503 Service Unavailable
    cut,         // the reply ends after half of its body and the server closes the connection
    silent,      // the reply's header, then no byte of the body until stop()
    stall,       // the reply's header, then 3 s without a byte, then the whole body
};

// How a video reply's body is delimited.
enum class BodyFraming {
    length,  // Content-Length
    chunked, // Transfer-Encoding: chunked
    close,   // neither: the server's close of the connection ends the body
};

struct SandboxOptions {
    int port = 8765;                  // 0 picks a free port
    int generatedLessons = 0;         // lessons of the generated course (id 2000000); 0: none
    std::int64_t videoSize = 1 << 20; // bytes of every video file
    std::int64_t rateLimitPerConnection = 0; // bytes per second per connection; 0: unlimited
    int latencyMs = 0;                       // added before every plain-call reply
    int fail503First = 0;                    // the first N video requests are answered with 503
    int cutFirst = 0; // the first N video replies are cut off in the middle of their body
    // Lessons whose video information call is never answered (held until stop()).
    std::vector<std::string> silentLessons{};
    // The faults the video GET requests meet in turn, from the first on; the requests
    // after the list are answered as fail503First and cutFirst say.
    std::vector<VideoFault> videoFaults{};
    // Every video address carries a query "?sign=N" whose N changes with each video
    // information reply, as a platform's signed addresses do; the files are the same.
    bool signedAddresses = false;
    // Every video address carries an expiry this many seconds after its video information
    // reply ("?expires=MS&key=K"); from then on, and for an address without a valid
    // expiry, the file answers 403. 0: addresses never expire.
    int addressLifetimeSeconds = 0;
    // A share (0..1) of the video GET requests meets a fault: a third each a 503 without
    // Retry-After, a body cut in half, a stall. Which requests, depends only on chaosSeed,
    // the file and the how-manieth request for that file it is.
    double chaosRate = 0;
    std::uint64_t chaosSeed = 0;
    BodyFraming bodyFraming = BodyFraming::length;
    // The first GET reply of each video file ends after this many body bytes and the
    // server closes the connection; 0: none is cut so.
    std::int64_t cutFirstReplyOfEachFileAt = 0;
    // The send buffer of every connection, in bytes (0: the system's, which grows to
    // megabytes): a small one keeps the bytes counted as sent close to the bytes the
    // client has read, for a test that judges a client's speed by them.
    int sendBufferBytes = 0;
};

// One plain-call request as the sandbox received it.
struct ReceivedCall {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A lesson of the sample course 1455026.
struct SampleLesson {
    std::string id;
    std::string nameUtf8;
    bool hasVideo;
};

class CourseSandbox final {
public:
    static constexpr std::string_view sampleCourseId = "1455026";
    static constexpr std::string_view generatedCourseId = "2000000";

    explicit CourseSandbox(SandboxOptions options = {});
    ~CourseSandbox();
    CourseSandbox(const CourseSandbox&) = delete;
    CourseSandbox& operator=(const CourseSandbox&) = delete;

    // Starts listening on a background thread; returns once requests are accepted.
    // False when the port cannot be bound, and for a second start after stop().
    bool start();
    void stop();
    int port() const;
    std::string host() const; // "127.0.0.1:<port>"

    std::vector<ReceivedCall> plainCalls() const;
    // The most plain calls that were being answered at one time.
    int peakConcurrentPlainCalls() const;
    // Every video file has this many bytes from now on (a file that changed on the
    // server between two downloads); negative counts as 0.
    void setVideoSize(std::int64_t bytes);
    std::int64_t videoSize() const;
    // The rate limit of the video replies that start from now on; 0: none.
    void setRateLimitPerConnection(std::int64_t bytesPerSecond);

    std::int64_t videoBytesSent() const; // body bytes of video replies sent so far
    std::int64_t videoBytesSent(std::string_view path) const; // of one video file
    int videoRequests() const;                                // GET requests for video files so far
    int videoRepliesInProgress() const;                       // video bodies being sent right now
    int refusedVideoRequests() const;       // requests answered 403 for an expired address
    int peakVideoRepliesInProgress() const; // the most video bodies sent at one time
    // What was asked and answered, in order: "CALL <method>" when a plain call came in
    // (before its latency), "ANSWER <method>" when its reply was made, "GET <path>" when a
    // video request came in, "PAGE <path>" when a course introduction page was asked for.
    std::vector<std::string> journal() const;

    static const std::vector<SampleLesson>& sampleLessons();
    // The path of a lesson's video of quality 1..6 (1-3 .flv, 4-6 .mp4), and the
    // deterministic bytes every video file of that path holds.
    static std::string videoPath(std::string_view courseId, std::string_view lessonId, int quality);
    static std::string videoContent(std::string_view path, std::int64_t size);
    // The `length` bytes of that content from `offset` on, made without the bytes before
    // them (to check a slice of a large file); empty for a negative offset or length.
    static std::string videoContentAt(std::string_view path, std::int64_t offset,
                                      std::int64_t length);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
