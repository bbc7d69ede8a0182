#include "sandbox/CourseSandbox.h"

#include "sandbox/PlainCallReplies.h"
#include "sandbox/SandboxCatalog.h"
#include "sandbox/VideoBytes.h"
#include "sandbox/VideoRange.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* listenAddress = "127.0.0.1";
constexpr std::size_t largestChunk = 64 * 1024;
// Enough threads for several downloads with a few connections each, the parse workers
// and the tests, since every open connection holds one.
constexpr std::size_t serverThreads = 48;
// How long a stalled reply sends nothing after its header.
constexpr auto stallTime = std::chrono::seconds(3);

// A 64-bit mix (splitmix64's finaliser): the same input gives the same output, and
// inputs that differ in one bit give outputs that differ everywhere.
std::uint64_t mixed(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string hex64(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

struct QualityName {
    std::string_view name;
    std::string_view extension;
};
constexpr QualityName qualityNames[] = {{"hd", "flv"}, {"sd", "flv"}, {"shd", "flv"},
                                        {"hd", "mp4"}, {"sd", "mp4"}, {"shd", "mp4"}};

int qualityOf(std::string_view name, std::string_view extension) {
    for (int q = 1; q <= 6; ++q) {
        if (qualityNames[q - 1].name == name && qualityNames[q - 1].extension == extension) {
            return q;
        }
    }
    return 0;
}

// Headers the server adds to a request itself; they are not part of what a client sent.
bool isServerAddedHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// A client that goes away in the middle of a reply would otherwise end the whole
// process with SIGPIPE on the server's next write; the write must fail instead. A
// handler that the program installed itself is left alone.
void ignoreBrokenPipes() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(SIGPIPE, SIG_IGN);
    }
}

// cpp-httplib listens with a backlog of 5 connections, a number built into the library.
// A client that opens eight connections at once (as download engines do) then loses a
// connection attempt whenever the accepting thread is a moment late, and waits a second
// for the kernel to try again. Video servers take far more.
class WideBacklogServer final : public httplib::Server {
public:
    void widenBacklog() { ::listen(svr_sock_, 512); }
};

} // namespace

struct CourseSandbox::Impl {
    explicit Impl(SandboxOptions o)
        : options(o), catalog(o.generatedLessons),
          videoSize(std::max<std::int64_t>(o.videoSize, 0)),
          rateLimit(std::max<std::int64_t>(o.rateLimitPerConnection, 0)) {}

    SandboxOptions options;
    SandboxCatalog catalog;
    WideBacklogServer server;
    std::thread listener;
    bool started = false;
    int port = 0;

    std::atomic<bool> stopping{false};
    std::mutex pauseMutex;
    std::condition_variable pauseWake;

    mutable std::mutex callsMutex;
    std::vector<ReceivedCall> calls;
    int callsInProgress = 0;
    int peakCallsInProgress = 0;

    std::atomic<std::int64_t> videoBytes{0};
    mutable std::mutex bytesByPathMutex;
    std::map<std::string, std::int64_t, std::less<>> bytesByPath;
    std::atomic<int> videoGets{0};
    std::atomic<int> videoBodyReplies{0};
    std::atomic<int> videoRepliesActive{0};
    std::atomic<int> peakVideoRepliesActive{0};
    // Every plain call's method and every video GET's path, as they came.
    mutable std::mutex journalMutex;
    std::vector<std::string> journal;
    void note(std::string entry) {
        std::lock_guard lock(journalMutex);
        journal.push_back(std::move(entry));
    }
    std::atomic<std::int64_t> videoSize;
    std::atomic<std::int64_t> rateLimit;
    mutable std::atomic<int> videoInfoReplies{0};
    std::atomic<int> refusedRequests{0};
    // The key that signs the expiry of this sandbox's addresses, so that an address
    // with an expiry written by hand is refused like an expired one.
    const std::uint64_t addressKey =
        (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    std::mutex perFileMutex;
    std::map<std::string, int, std::less<>> getsByPath; // for the chaos draws
    std::set<std::string, std::less<>> pathsWithFirstReply;

    std::string host() const { return std::string(listenAddress) + ":" + std::to_string(port); }

    // Waits until `deadline`; false when the sandbox is stopping, so that no reply keeps
    // stop() waiting.
    bool pauseUntil(Clock::time_point deadline) {
        std::unique_lock lock(pauseMutex);
        return !pauseWake.wait_until(lock, deadline, [this] { return stopping.load(); });
    }

    void addRoutes();
    void recordCall(const httplib::Request& req);
    void callEnded();
    void countBytes(const std::string& path, std::int64_t bytes) {
        std::lock_guard lock(bytesByPathMutex);
        bytesByPath[path] += bytes;
    }
    bool isSilentLesson(const std::string& body) const;
    std::string answerPlainCall(const std::string& body) const;
    void serveIntroduction(const httplib::Request& req, httplib::Response& res) const;
    void serveIndex(httplib::Response& res) const;
    void serveCounters(httplib::Response& res) const;
    void changeVideoSize(const httplib::Request& req, httplib::Response& res);
    void serveVideo(const httplib::Request& req, httplib::Response& res);
    std::string addressQuery() const;
    bool addressStillValid(const httplib::Request& req) const;
    std::uint64_t expirySignature(std::int64_t expires) const {
        return mixed(addressKey ^ static_cast<std::uint64_t>(expires));
    }
    VideoFault faultFor(int requestNumber, const std::string& path);
    VideoFault chaosFault(const std::string& path);
    std::size_t bytesBeforeCut(const std::string& path, VideoFault fault, std::size_t length);
    void streamVideo(httplib::Response& res, const std::string& path, VideoRange range,
                     VideoFault fault, std::string_view contentType);
};

void CourseSandbox::Impl::addRoutes() {
    server.Post(R"(/dwr/call/plaincall/[A-Za-z0-9_]+\.[A-Za-z0-9_]+\.dwr)",
                [this](const httplib::Request& req, httplib::Response& res) {
                    recordCall(req);
                    if (isSilentLesson(req.body)) {
                        pauseUntil(Clock::now() + std::chrono::hours(24));
                    } else if (options.latencyMs > 0) {
                        pauseUntil(Clock::now() + std::chrono::milliseconds(options.latencyMs));
                    }
                    res.set_content(answerPlainCall(req.body), "text/javascript;charset=utf-8");
                    note("ANSWER " + parsePlainCallBody(req.body).methodName);
                    callEnded();
                });
    server.Get(R"(/course/introduction/([^/]*)\.htm)",
               [this](const httplib::Request& req, httplib::Response& res) {
                   note("PAGE " + req.path);
                   serveIntroduction(req, res);
               });
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) { serveIndex(res); });
    // The controls of a sandbox that runs as a program of its own, for tests and tools
    // that cannot reach its object.
    server.Get("/sandbox/counters",
               [this](const httplib::Request&, httplib::Response& res) { serveCounters(res); });
    server.Post("/sandbox/video-size", [this](const httplib::Request& req, httplib::Response& res) {
        changeVideoSize(req, res);
    });
    // GET and HEAD both land here: the server routes a HEAD to the GET handlers and
    // leaves the body out.
    server.Get(
        R"(/video/(\d+)/(\d+)_(hd|sd|shd)\.(flv|mp4))",
        [this](const httplib::Request& req, httplib::Response& res) { serveVideo(req, res); });
}

void CourseSandbox::Impl::recordCall(const httplib::Request& req) {
    ReceivedCall call{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
        if (!isServerAddedHeader(name)) {
            call.headers.emplace_back(name, value);
        }
    }
    note("CALL " + parsePlainCallBody(req.body).methodName);
    std::lock_guard lock(callsMutex);
    calls.push_back(std::move(call));
    peakCallsInProgress = std::max(peakCallsInProgress, ++callsInProgress);
}

void CourseSandbox::Impl::callEnded() {
    std::lock_guard lock(callsMutex);
    --callsInProgress;
}

bool CourseSandbox::Impl::isSilentLesson(const std::string& body) const {
    const PlainCall call = parsePlainCallBody(body);
    return call.methodName == "getVideoLearnInfo" &&
           std::find(options.silentLessons.begin(), options.silentLessons.end(), call.param0) !=
               options.silentLessons.end();
}

// Error messages are fixed texts: nothing of the request is echoed, since after the
// client's decoding an echoed text could read as a lesson record or an address.
std::string CourseSandbox::Impl::answerPlainCall(const std::string& body) const {
    const PlainCall call = parsePlainCallBody(body);
    if (call.scriptName == "PlanNewBean" && call.methodName == "getPlanCourseDetail") {
        if (!catalog.hasCourse(call.param0)) {
            return plainCallErrorReply(call, "课程不存在");
        }
        return coursePlanReply(call, call.param0, catalog.lessonsOf(call.param0));
    }
    if (call.scriptName == "LessonLearnBean" && call.methodName == "getVideoLearnInfo") {
        const auto lesson = catalog.lesson(call.param1, call.param0);
        if (!lesson) {
            return plainCallErrorReply(call, "课时不存在");
        }
        return videoInfoReply(call, host(), call.param1, *lesson, addressQuery());
    }
    return plainCallErrorReply(call, "No such method");
}

// The query of the addresses of one video information reply: a sign that changes with
// every reply, an expiry with its signature, both, or nothing. The path stays the same.
std::string CourseSandbox::Impl::addressQuery() const {
    std::string query;
    if (options.signedAddresses) {
        query = "sign=" + std::to_string(++videoInfoReplies);
    }
    if (options.addressLifetimeSeconds > 0) {
        const std::int64_t expires =
            steadyMilliseconds() + std::int64_t{options.addressLifetimeSeconds} * 1000;
        query += (query.empty() ? "" : "&") + std::string("expires=") + std::to_string(expires) +
                 "&key=" + hex64(expirySignature(expires));
    }
    return query.empty() ? query : "?" + query;
}

// With expiring addresses, an address is good until its expiry, and only with the
// signature the sandbox gave it.
bool CourseSandbox::Impl::addressStillValid(const httplib::Request& req) const {
    if (options.addressLifetimeSeconds <= 0) {
        return true;
    }
    const std::string expiresText = req.get_param_value("expires");
    if (expiresText.empty() || expiresText.size() > 18 ||
        expiresText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::int64_t expires = std::stoll(expiresText);
    return req.get_param_value("key") == hex64(expirySignature(expires)) &&
           steadyMilliseconds() < expires;
}

void CourseSandbox::Impl::serveIntroduction(const httplib::Request& req,
                                            httplib::Response& res) const {
    const std::string courseId = req.matches[1].str();
    if (!catalog.hasCourse(courseId)) {
        res.status = 404;
        res.set_content(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>课程不存在</title>"
            "</head><body><p>课程不存在</p></body></html>\n",
            "text/html; charset=utf-8");
        return;
    }
    const std::string title = htmlEscaped(catalog.courseTitleUtf8(courseId));
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head>\n<body><h1>" + title + "</h1>\n<p>课程编号 " + courseId +
                       "</p>\n<ol>\n";
    for (const SampleLesson& lesson : catalog.lessonsOf(courseId)) {
        page += "<li>" + htmlEscaped(lesson.nameUtf8) + (lesson.hasVideo ? "" : "（无视频）") +
                "</li>\n";
    }
    page += "</ol>\n</body></html>\n";
    res.set_content(page, "text/html; charset=utf-8");
}

void CourseSandbox::Impl::serveIndex(httplib::Response& res) const {
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>课程平台"
                       "</title></head>\n<body><ul>\n";
    for (std::string_view id : {CourseSandbox::sampleCourseId, CourseSandbox::generatedCourseId}) {
        if (catalog.hasCourse(id)) {
            const std::string address =
                "http://" + host() + "/course/introduction/" + std::string(id) + ".htm";
            page += "<li><a href=\"" + address + "\">" + address + "</a> " +
                    htmlEscaped(catalog.courseTitleUtf8(id)) + "</li>\n";
        }
    }
    page += "</ul>\n</body></html>\n";
    res.set_content(page, "text/html; charset=utf-8");
}

void CourseSandbox::Impl::serveCounters(httplib::Response& res) const {
    res.set_content("videoBytesSent " + std::to_string(videoBytes.load()) + "\nvideoRequests " +
                        std::to_string(videoGets.load()) + "\nvideoSize " +
                        std::to_string(videoSize.load()) + "\nrefusedVideoRequests " +
                        std::to_string(refusedRequests.load()) + "\n",
                    "text/plain");
}

// The body is the new size in decimal digits.
void CourseSandbox::Impl::changeVideoSize(const httplib::Request& req, httplib::Response& res) {
    const std::string& body = req.body;
    if (body.empty() || body.size() > 15 ||
        body.find_first_not_of("0123456789") != std::string::npos) {
        res.status = 400;
        res.set_content("the body must be the size in bytes\n", "text/plain");
        return;
    }
    videoSize = std::stoll(body);
    res.set_content("videoSize " + body + "\n", "text/plain");
}

// The fault of the GET request with this number (from 1): the scripted one, then the
// first 503s, then the first cut bodies, then the chaos draw.
VideoFault CourseSandbox::Impl::faultFor(int requestNumber, const std::string& path) {
    const auto& script = options.videoFaults;
    if (requestNumber <= static_cast<int>(script.size()))
        return script[static_cast<std::size_t>(requestNumber - 1)];
    if (requestNumber <= options.fail503First)
        return VideoFault::unavailable;
    if (++videoBodyReplies <= options.cutFirst)
        return VideoFault::cut;
    return chaosFault(path);
}

// The draw depends on the seed, the file and the how-manieth GET of that file this is,
// not on the order in which requests of several files arrive: the same run meets the
// same faults.
VideoFault CourseSandbox::Impl::chaosFault(const std::string& path) {
    if (options.chaosRate <= 0) {
        return VideoFault::none;
    }
    int nth = 0;
    {
        std::lock_guard lock(perFileMutex);
        nth = ++getsByPath[path];
    }
    const std::uint64_t draw =
        mixed(options.chaosSeed ^ mixed(videoSeed(path) + static_cast<std::uint64_t>(nth)));
    // The upper 53 bits as a number in [0, 1).
    const double share = static_cast<double>(draw >> 11) / 9007199254740992.0;
    if (share >= options.chaosRate) {
        return VideoFault::none;
    }
    constexpr VideoFault kinds[] = {VideoFault::unavailable, VideoFault::cut, VideoFault::stall};
    return kinds[(draw & 0xffff) % 3];
}

// Where the body of a reply of `length` bytes ends: after half of it for a cut reply,
// after the set bytes for the first reply of a file when first replies are cut,
// otherwise at its end.
std::size_t CourseSandbox::Impl::bytesBeforeCut(const std::string& path, VideoFault fault,
                                                std::size_t length) {
    if (fault == VideoFault::cut) {
        return length / 2;
    }
    if (options.cutFirstReplyOfEachFileAt > 0 && fault == VideoFault::none) {
        std::lock_guard lock(perFileMutex);
        if (pathsWithFirstReply.insert(path).second) {
            return std::min(length, static_cast<std::size_t>(options.cutFirstReplyOfEachFileAt));
        }
    }
    return length;
}

void CourseSandbox::Impl::serveVideo(const httplib::Request& req, httplib::Response& res) {
    const std::string courseId = req.matches[1].str();
    const std::string lessonId = req.matches[2].str();
    const int quality = qualityOf(req.matches[3].str(), req.matches[4].str());
    const auto lesson = catalog.lesson(courseId, lessonId);
    if (quality == 0 || !lesson || !lesson->hasVideo) {
        res.status = 404;
        res.set_content("Not Found\n", "text/plain");
        return;
    }
    // cpp-httplib 0.11 would apply the parsed ranges itself after this handler, and it
    // answers a range that runs past the end with a length larger than the file. The
    // ranges are resolved here instead, so the library must see none. The request object
    // is the server's own non-const one, handed to handlers as const.
    const_cast<httplib::Request&>(req).ranges.clear();

    // An expired address is refused before anything else: it neither uses up a fault
    // nor counts as a video request.
    if (!addressStillValid(req)) {
        ++refusedRequests;
        res.status = 403;
        res.set_content("Forbidden: the address has expired\n", "text/plain");
        return;
    }
    // HEAD requests meet no fault and are not counted.
    const bool isGet = req.method == "GET";
    const VideoFault fault = isGet ? faultFor(++videoGets, req.path) : VideoFault::none;
    if (isGet)
        note("GET " + req.path);
    res.set_header("Accept-Ranges", "bytes");
    if (fault == VideoFault::unavailable) {
        res.status = 503;
        res.set_content("Service Unavailable\n", "text/plain");
        return;
    }
    const std::int64_t size = videoSize;
    const VideoRange range = resolveVideoRange(req.get_header_value("Range"), size);
    if (range.kind == VideoRange::Kind::Unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    if (range.kind == VideoRange::Kind::Partial) {
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(size));
    } else {
        res.status = 200;
    }
    const std::string_view contentType = quality <= 3 ? "video/x-flv" : "video/mp4";
    streamVideo(res, req.path, range, fault, contentType);
}

// Streams the range in chunks made on demand. With a rate limit, chunk k leaves no
// earlier than (bytes before it) / rate seconds after the first one, so each reply, and
// so each connection, stays under the rate on its own. A cut reply ends early: the
// provider fails and the server closes the connection (with chunked framing, before the
// last chunk). A silent one sends nothing of its body until the sandbox stops; a stalled
// one nothing for 3 s, then the whole body.
void CourseSandbox::Impl::streamVideo(httplib::Response& res, const std::string& path,
                                      VideoRange range, VideoFault fault,
                                      std::string_view contentType) {
    const auto length = static_cast<std::size_t>(range.length());
    if (length == 0) {
        res.set_content("", std::string(contentType));
        return;
    }
    const std::int64_t rate = rateLimit;
    std::size_t chunk = largestChunk;
    if (rate > 0) {
        chunk = static_cast<std::size_t>(std::clamp<std::int64_t>(rate / 50, 1, largestChunk));
    }
    // Counts itself among the replies in progress for as long as the server holds it.
    struct Stream {
        std::atomic<int>& active;
        std::uint64_t seed;
        std::int64_t first;
        std::size_t length;
        std::size_t stopAt;
        std::size_t chunk;
        std::int64_t rate;
        VideoFault fault;
        Clock::time_point start{};
        std::string buffer;
        ~Stream() { --active; }
    };
    const int active = ++videoRepliesActive;
    for (int peak = peakVideoRepliesActive;
         active > peak && !peakVideoRepliesActive.compare_exchange_weak(peak, active);) {
    }
    // Made in place: a copy would count itself out twice.
    const std::shared_ptr<Stream> stream(new Stream{videoRepliesActive,
                                                    videoSeed(path),
                                                    range.first,
                                                    length,
                                                    bytesBeforeCut(path, fault, length),
                                                    chunk,
                                                    rate,
                                                    fault,
                                                    {},
                                                    {}});
    // Writes the next chunk from `offset` on; false ends the reply where it is.
    const auto writeNext = [this, stream, path](std::size_t offset, httplib::DataSink& sink) {
        if (stopping || offset >= stream->stopAt) {
            return false;
        }
        if (offset == 0 && stream->fault == VideoFault::silent) {
            pauseUntil(Clock::now() + std::chrono::hours(24));
            return false;
        }
        if (offset == 0 && stream->fault == VideoFault::stall &&
            !pauseUntil(Clock::now() + stallTime)) {
            return false;
        }
        const std::size_t n = std::min(stream->chunk, stream->stopAt - offset);
        if (stream->rate > 0) {
            if (offset == 0) {
                stream->start = Clock::now();
            }
            const auto due =
                stream->start +
                std::chrono::microseconds(static_cast<std::int64_t>(
                    static_cast<double>(offset) * 1e6 / static_cast<double>(stream->rate)));
            if (!pauseUntil(due)) {
                return false;
            }
        }
        stream->buffer.resize(n);
        fillVideoBytes(stream->seed, stream->first + static_cast<std::int64_t>(offset),
                       stream->buffer.data(), n);
        // Counted before the write, so that a client that has read the bytes never
        // finds the count behind; taken back when the write fails.
        videoBytes += static_cast<std::int64_t>(n);
        countBytes(path, static_cast<std::int64_t>(n));
        if (!sink.write(stream->buffer.data(), n)) {
            videoBytes -= static_cast<std::int64_t>(n);
            countBytes(path, -static_cast<std::int64_t>(n));
            return false;
        }
        return true;
    };
    if (options.bodyFraming == BodyFraming::length) {
        res.set_content_provider(
            length, std::string(contentType),
            [writeNext](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                return writeNext(offset, sink);
            });
        return;
    }
    // Without a length, the body ends when the provider says it is done; a cut reply
    // fails instead, so that the connection ends without the end a whole body has.
    const auto writeUnframed = [writeNext, stream](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= stream->length) {
            sink.done();
            return true;
        }
        return writeNext(offset, sink);
    };
    if (options.bodyFraming == BodyFraming::chunked) {
        res.set_chunked_content_provider(std::string(contentType), writeUnframed);
    } else {
        // The close is the body's end, so the reply says the connection ends with it,
        // and ends it the moment the body is out: a server that waited for the client's
        // next request would hold the body's end back by its keep-alive time.
        res.set_header("Connection", "close");
        res.set_content_provider(std::string(contentType),
                                 [writeNext, stream](std::size_t offset, httplib::DataSink& sink) {
                                     return offset < stream->length && writeNext(offset, sink);
                                 });
    }
}

CourseSandbox::CourseSandbox(SandboxOptions options) : impl_(std::make_unique<Impl>(options)) {}

CourseSandbox::~CourseSandbox() {
    stop();
}

bool CourseSandbox::start() {
    Impl& impl = *impl_;
    if (impl.listener.joinable()) {
        return true;
    }
    // A sandbox serves one run: its counters and recorded calls belong to it.
    if (impl.started) {
        return false;
    }
    impl.started = true;
    ignoreBrokenPipes();
    impl.stopping = false;
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
    impl.server.set_keep_alive_timeout(2);
    // Every reply leaves as it is written, as from the video servers the sandbox stands
    // in for. With Nagle's algorithm, the body of a reply on a reused connection waits
    // for the client's delayed acknowledgement of the header: 40 ms a reply.
    impl.server.set_tcp_nodelay(true);
    impl.server.set_keep_alive_max_count(100);
    impl.server.set_payload_max_length(1 << 20);
    // Replies go out as headers and body in two writes; without this, the body of every
    // reply on a kept-alive connection after the first waits for the client's delayed
    // acknowledgement (some 40 ms); common web servers send without that delay too.
    impl.server.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, with which a second sandbox on the
    // same port would start "successfully" and share the requests with the first.
    impl.server.set_socket_options([sendBuffer = impl.options.sendBufferBytes](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Taken over by every connection the listening socket accepts.
        if (sendBuffer > 0)
            setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    });
    impl.addRoutes();
    if (impl.options.port == 0) {
        impl.port = impl.server.bind_to_any_port(listenAddress);
    } else if (impl.options.port > 0 && impl.options.port < 65536 &&
               impl.server.bind_to_port(listenAddress, impl.options.port)) {
        impl.port = impl.options.port;
    } else {
        impl.port = -1;
    }
    if (impl.port <= 0) {
        impl.port = 0;
        return false;
    }
    impl.server.widenBacklog();
    impl.listener = std::thread([&impl] { impl.server.listen_after_bind(); });
    // The socket already listens; waiting for the accept loop also makes sure that a
    // stop() right after start() finds the server running and can end it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!impl.server.is_running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return impl.server.is_running();
}

void CourseSandbox::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.pauseMutex);
        impl.stopping = true;
    }
    impl.pauseWake.notify_all();
    if (impl.listener.joinable()) {
        impl.server.stop();
        impl.listener.join();
    }
}

int CourseSandbox::port() const {
    return impl_->port;
}

std::string CourseSandbox::host() const {
    return impl_->host();
}

std::vector<ReceivedCall> CourseSandbox::plainCalls() const {
    std::lock_guard lock(impl_->callsMutex);
    return impl_->calls;
}

int CourseSandbox::peakConcurrentPlainCalls() const {
    std::lock_guard lock(impl_->callsMutex);
    return impl_->peakCallsInProgress;
}

void CourseSandbox::setVideoSize(std::int64_t bytes) {
    impl_->videoSize = std::max<std::int64_t>(bytes, 0);
}

std::int64_t CourseSandbox::videoSize() const {
    return impl_->videoSize;
}

void CourseSandbox::setRateLimitPerConnection(std::int64_t bytesPerSecond) {
    impl_->rateLimit = std::max<std::int64_t>(bytesPerSecond, 0);
}

std::int64_t CourseSandbox::videoBytesSent() const {
    return impl_->videoBytes;
}

std::int64_t CourseSandbox::videoBytesSent(std::string_view path) const {
    std::lock_guard lock(impl_->bytesByPathMutex);
    const auto found = impl_->bytesByPath.find(path);
    return found == impl_->bytesByPath.end() ? 0 : found->second;
}

int CourseSandbox::videoRepliesInProgress() const {
    return impl_->videoRepliesActive;
}

int CourseSandbox::refusedVideoRequests() const {
    return impl_->refusedRequests;
}

int CourseSandbox::peakVideoRepliesInProgress() const {
    return impl_->peakVideoRepliesActive;
}

std::vector<std::string> CourseSandbox::journal() const {
    std::lock_guard lock(impl_->journalMutex);
    return impl_->journal;
}

int CourseSandbox::videoRequests() const {
    return impl_->videoGets;
}

const std::vector<SampleLesson>& CourseSandbox::sampleLessons() {
    return SandboxCatalog::sampleLessons();
}

std::string CourseSandbox::videoPath(std::string_view courseId, std::string_view lessonId,
                                     int quality) {
    if (quality < 1 || quality > 6) {
        return {};
    }
    const QualityName& q = qualityNames[quality - 1];
    return "/video/" + std::string(courseId) + "/" + std::string(lessonId) + "_" +
           std::string(q.name) + "." + std::string(q.extension);
}

std::string CourseSandbox::videoContent(std::string_view path, std::int64_t size) {
    return videoContentAt(path, 0, size);
}

std::string CourseSandbox::videoContentAt(std::string_view path, std::int64_t offset,
                                          std::int64_t length) {
    if (offset < 0 || length <= 0) {
        return {};
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    fillVideoBytes(videoSeed(path), offset, bytes.data(), bytes.size());
    return bytes;
}
