// course-sandbox: the bundled stand-in for the course platform, for ./run, the
// benchmarks and manual tries. Runs until SIGINT or SIGTERM.

#include "sandbox/CourseSandbox.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// Printed to stdout for --help and to stderr after an option error.
void printUsage(std::FILE* to) {
    std::fputs("usage: course-sandbox [options]\n"
               "  --port N              port on 127.0.0.1 (default 8765; 0 picks a free one)\n"
               "  --lessons N           lessons of the generated course 2000000 (default 0: none)\n"
               "  --video-size BYTES    size of every video file (default 1048576)\n"
               "  --rate BYTES_PER_S    rate limit of each video connection (default 0: none)\n"
               "  --latency MS          added before every plain-call reply (default 0)\n"
               "  --fail-503 N          answer the first N video requests with 503\n"
               "  --cut N               cut the next N video replies off after half the body\n"
               "  --faults LIST         what the first video requests meet in turn, e.g.\n"
               "                        cut,503,503 (ok, 503, cut, silent, stall)\n"
               "  --signed-addresses    video addresses carry a query that changes with\n"
               "                        every video information reply\n"
               "  --address-lifetime SECONDS\n"
               "                        video addresses expire this long after their video\n"
               "                        information reply; the file then answers 403\n"
               "  --chaos RATE          this share (0 to 1) of the video requests meets a\n"
               "                        fault: a 503, a body cut in half or a 3 s stall\n"
               "  --seed N              the seed of the --chaos draws (default 0)\n"
               "  --body-framing length|chunked|close\n"
               "                        how video bodies are delimited (default length;\n"
               "                        close: by the end of the connection)\n"
               "  --cut-first-replies BYTES\n"
               "                        the first reply of each video file ends after\n"
               "                        BYTES bytes of its body\n"
               "Counters: GET /sandbox/counters; the video size: POST /sandbox/video-size\n"
               "with the size in bytes as the body.\n",
               to);
}

// Only a whole decimal value in 0..max passes: "12x" stops with used=2 against a length of 3, "-1"
// fails the range check, and text stoll cannot read throws, which is caught.
std::optional<long long> nonNegative(const char* text, long long max) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    std::size_t used = 0;
    try {
        const long long value = std::stoll(text, &used, 10);
        if (used != std::strlen(text) || value < 0 || value > max) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "cut,503,ok" as faults; nothing for an unknown word or an empty list.
std::optional<std::vector<VideoFault>> faultList(const char* text) {
    // A missing value (the option came last) and an empty list are both rejected.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    std::vector<VideoFault> faults;
    std::string rest = text;
    for (;;) {
        const std::size_t comma = rest.find(',');
        // For the last word, find returns npos and substr takes the rest of the text.
        const std::string word = rest.substr(0, comma);
        if (word == "ok") {
            faults.push_back(VideoFault::none);
        } else if (word == "503") {
            faults.push_back(VideoFault::unavailable);
        } else if (word == "cut") {
            faults.push_back(VideoFault::cut);
        } else if (word == "silent") {
            faults.push_back(VideoFault::silent);
        } else if (word == "stall") {
            faults.push_back(VideoFault::stall);
        } else {
            // An unknown word rejects the whole list, and so does the empty word left by
            // "cut,,503" or a trailing comma.
            return std::nullopt;
        }
        if (comma == std::string::npos) {
            return faults;
        }
        // Drops the word and its comma, so the next pass starts at the following word.
        rest.erase(0, comma + 1);
    }
}

// A share from 0 to 1, written as a decimal number.
std::optional<double> shareOf(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    // The end check rejects trailing text; the negated range test also rejects NaN, since every
    // comparison with it is false: "0.25" passes, "1.5" and "nan" do not.
    const double value = std::strtod(text, &end);
    if (*end != '\0' || !(value >= 0 && value <= 1)) {
        return std::nullopt;
    }
    return value;
}

std::optional<BodyFraming> framingOf(const char* text) {
    // A missing value becomes an empty word, which matches no framing.
    const std::string word = text ? text : "";
    if (word == "length")
        return BodyFraming::length;
    if (word == "chunked")
        return BodyFraming::chunked;
    if (word == "close")
        return BodyFraming::close;
    return std::nullopt;
}

// Fills `options` from the command line; false (after a message) on anything wrong.
bool parseOptions(int argc, char** argv, SandboxOptions& options) {
    // The int options are bounded by this value, so their casts to int cannot overflow.
    constexpr long long intMax = 2147483647;
    // Every option but the flags is followed by its value.
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--signed-addresses") {
            options.signedAddresses = true;
            // A flag takes no value, so undoing one step of the loop's i += 2 makes the next pass
            // read the argument right after the flag.
            --i;
            continue;
        }
        // Null when the option is the last argument; every value parser rejects null.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (name == "--faults") {
            const auto faults = faultList(value);
            if (!faults) {
                std::fprintf(stderr,
                             "course-sandbox: --faults needs a list of ok, 503, cut, "
                             "silent and stall, got %s\n",
                             value ? value : "nothing");
                return false;
            }
            options.videoFaults = *faults;
            // The non-numeric options continue here, skipping the numeric error check at the end
            // of the loop.
            continue;
        }
        if (name == "--chaos") {
            const auto share = shareOf(value);
            if (!share) {
                std::fprintf(stderr, "course-sandbox: --chaos needs a share from 0 to 1, got %s\n",
                             value ? value : "nothing");
                return false;
            }
            options.chaosRate = *share;
            continue;
        }
        if (name == "--body-framing") {
            const auto framing = framingOf(value);
            if (!framing) {
                std::fprintf(stderr,
                             "course-sandbox: --body-framing needs length, chunked or close, "
                             "got %s\n",
                             value ? value : "nothing");
                return false;
            }
            options.bodyFraming = *framing;
            continue;
        }
        // All numeric options read the same `value`; only their upper bound differs.
        const auto number = [&](long long max) { return nonNegative(value, max); };
        std::optional<long long> parsed;
        if (name == "--port") {
            // The bounds: a port up to 65535, up to 100000 lessons, sizes and rates up to 2^40
            // bytes, a latency up to 600000 ms and an address lifetime up to 86400 s.
            parsed = number(65535);
            if (parsed)
                options.port = static_cast<int>(*parsed);
        } else if (name == "--lessons") {
            parsed = number(100000);
            if (parsed)
                options.generatedLessons = static_cast<int>(*parsed);
        } else if (name == "--video-size") {
            parsed = number(1LL << 40);
            if (parsed)
                options.videoSize = *parsed;
        } else if (name == "--rate") {
            parsed = number(1LL << 40);
            if (parsed)
                options.rateLimitPerConnection = *parsed;
        } else if (name == "--latency") {
            parsed = number(600000);
            if (parsed)
                options.latencyMs = static_cast<int>(*parsed);
        } else if (name == "--fail-503") {
            parsed = number(intMax);
            if (parsed)
                options.fail503First = static_cast<int>(*parsed);
        } else if (name == "--cut") {
            parsed = number(intMax);
            if (parsed)
                options.cutFirst = static_cast<int>(*parsed);
        } else if (name == "--address-lifetime") {
            parsed = number(86400);
            if (parsed)
                options.addressLifetimeSeconds = static_cast<int>(*parsed);
        } else if (name == "--seed") {
            // Only seeds from 0 to the largest signed value can be given; the cast to unsigned
            // keeps them unchanged.
            parsed = number(std::numeric_limits<long long>::max());
            if (parsed)
                options.chaosSeed = static_cast<std::uint64_t>(*parsed);
        } else if (name == "--cut-first-replies") {
            parsed = number(1LL << 40);
            if (parsed)
                options.cutFirstReplyOfEachFileAt = *parsed;
        } else {
            // --help never arrives here, because main answers it before parsing.
            std::fprintf(stderr, "course-sandbox: unknown option %s\n", name.c_str());
            return false;
        }
        // The value was missing, malformed or out of range for that option.
        if (!parsed) {
            std::fprintf(stderr, "course-sandbox: %s needs a number in range, got %s\n",
                         name.c_str(), value ? value : "nothing");
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // --help anywhere on the line wins before any parsing, so "--port x --help" prints the usage
    // and exits with 0.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
    }
    SandboxOptions options;
    if (!parseOptions(argc, argv, options)) {
        printUsage(stderr);
        // Exit code 2 means a usage error; 1 below means the port could not be bound.
        return 2;
    }
    // Block the stop signals before any thread starts, so that every server thread
    // inherits the mask and only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask must be set before start() creates the server threads; a thread started earlier
    // could take SIGINT itself and end the process without stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, a write to a connection the client has closed fails with an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    CourseSandbox sandbox(options);
    if (!sandbox.start()) {
        std::fprintf(stderr, "course-sandbox: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    // host() gives the port actually bound, which is the one to read when --port 0 was given; endl
    // flushes the line so a script waiting for it sees it at once.
    std::cout << "listening on " << sandbox.host() << std::endl;

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives, then stops the server before exiting with 0.
    sigwait(&stopSignals, &received);
    sandbox.stop();
    return 0;
}
