// Video information calls to the bundled sandbox, which adds a fixed latency before
// every plain-call reply: the calls one after another with `fetch`, then the same calls
// through `fetchAll` with a bound on the calls in flight. Prints each run's two times
// and the median of each.
//
//   bench_fetch [calls] [latency ms] [in flight] [runs]     (defaults 300, 20, 6, 3)

#include "course/CourseProtocol.h"
#include "sandbox/CourseSandbox.h"
#include "sandbox/SandboxCatalog.h"
#include "web/FetchBatch.h"
#include "web/WebRequest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

// Times video information calls to an in-process sandbox, first one after another with `fetch` and
// then through `fetchAll`, over several runs. `main` starts the sandbox with a generated course of
// `calls` lessons and builds one request per lesson before any timing, so only the calls are
// measured. Any bad reply ends the program with status 1 before that run's times are printed. The
// medians of the two time lists are compared at the end. Arguments are read with atoi and
// negatives become 0, so "abc" counts as 0 and not as the default.
static int argumentOr(int argc, char** argv, int index, int fallback) {
    return argc > index ? std::max(0, std::atoi(argv[index])) : fallback;
}

// Fractional milliseconds on the steady clock, so a changed wall clock does not skew a run.
static double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A reply counts when it got through and holds a video address.
static bool answered(const HttpReply& reply) {
    // The body is copied into a string only to search it for the video address key.
    const std::string body(reply.body.begin(), reply.body.end());
    return reply.ok() && reply.status == 200 && body.find("mp4ShdUrl") != std::string::npos;
}

// Exits the whole benchmark at the first bad reply, so no figures are given for a run that had
// failures.
static void failed(const char* how, std::size_t index, const HttpReply& reply) {
    std::fprintf(stderr, "%s: call %zu failed (%s, status %ld)\n", how, index,
                 describe(reply.error), reply.status);
    std::exit(1);
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// middle: of 4 values, index 2. The list is never empty, since runs is at least 1.
static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int main(int argc, char** argv) {
    const int calls = std::max(1, argumentOr(argc, argv, 1, 300));
    const int latencyMs = argumentOr(argc, argv, 2, 20);
    const int inFlight = std::max(1, argumentOr(argc, argv, 3, 6));
    const int runs = std::max(1, argumentOr(argc, argv, 4, 3));

    SandboxOptions options;
    options.port = 0;
    // The sandbox and the catalog below are both built from `calls`, so the requests name the
    // lessons the sandbox serves.
    options.generatedLessons = calls;
    options.latencyMs = latencyMs;
    CourseSandbox sandbox(options);
    if (!sandbox.start()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return 1;
    }
    // The sandbox's host is read after start(), since port 0 leaves the port to the system.
    const std::string courseId(CourseSandbox::generatedCourseId);
    std::vector<HttpRequest> requests;
    for (const SampleLesson& lesson : SandboxCatalog(calls).lessonsOf(courseId)) {
        HttpRequest request;
        request.url = plainCallEndpoint(sandbox.host());
        request.method = 1;
        request.body = videoInfoRequestBody(lesson.id, courseId);
        request.maxBodyBytes = std::size_t{1} << 20;
        requests.push_back(request);
    }

    std::printf("%zu video information calls, %d ms latency each, %d in flight\n", requests.size(),
                latencyMs, inFlight);
    std::vector<double> oneByOne, sideBySide;
    for (int run = 1; run <= runs; ++run) {
        Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const HttpReply reply = fetch(requests[i]);
            if (!answered(reply))
                failed("fetch", i, reply);
        }
        oneByOne.push_back(millisecondsSince(start));

        start = Clock::now();
        std::size_t replies = 0;
        // The callback counts the replies, so a fetchAll that returns without handing over every
        // reply is caught below.
        fetchAll(requests, static_cast<std::size_t>(inFlight),
                 [&replies](std::size_t index, HttpReply reply) {
                     if (!answered(reply))
                         failed("fetchAll", index, reply);
                     ++replies;
                 });
        sideBySide.push_back(millisecondsSince(start));
        if (replies != requests.size()) {
            std::fprintf(stderr, "fetchAll handed over %zu replies\n", replies);
            return 1;
        }
        std::printf("run %d: fetch one by one %.0f ms, fetchAll %.0f ms\n", run, oneByOne.back(),
                    sideBySide.back());
    }
    // With the defaults, 300 × 20 = 6000 ms. A median of 6600 ms then gives (6600 − 6000) / 300 =
    // 2.00 ms per call, and a fetchAll median of 1200 ms gives 6600 / 1200 = 5.5x.
    const double sequentialFloor = static_cast<double>(requests.size()) * latencyMs;
    std::printf("median: fetch one by one %.0f ms (%.2f ms per call beyond the latency), "
                "fetchAll %.0f ms (%.1fx faster)\n",
                median(oneByOne), (median(oneByOne) - sequentialFloor) / requests.size(),
                median(sideBySide), median(oneByOne) / median(sideBySide));
    return 0;
}
