#include "engine/SessionOptions.h"

#include "engine/TaskFacts.h"
#include "engine/TaskProxy.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace {

// aria2 waits for nothing itself: a cut or timed-out connection's range is asked for
// again at once, and a 503 ends the transfer, so that the engine's doubling pause (and a
// server's Retry-After) decide how long a busy server is left alone. aria2's own wait
// is one and the same for every try, and it never reads a Retry-After.
void addRetryOptions(aria2::KeyVals& options, const RetryPolicy& retry) {
    options.insert(options.end(),
                   {{"max-tries", std::to_string(retry.maxTries)},
                    {"retry-wait", "0"},
                    {"timeout", std::to_string(retry.timeoutSeconds)},
                    {"connect-timeout", std::to_string(retry.connectTimeoutSeconds)}});
}

// The task's proxy for every scheme (aria2 takes a scheme's own proxy before the one for
// all), with its user and password apart, as aria2 wants them.
void addProxyOptions(aria2::KeyVals& options, const std::string& proxyUrl) {
    const auto proxy = taskProxyOf(proxyUrl);
    if (!proxy)
        return;
    for (const char* kind : {"all-proxy", "http-proxy", "https-proxy"}) {
        const std::string name = kind;
        options.emplace_back(name, proxy->address());
        if (!proxy->user.empty()) {
            options.emplace_back(name + "-user", proxy->user);
            options.emplace_back(name + "-passwd", proxy->password);
        }
    }
}

} // namespace

// What every transfer takes alike is said once, for the session: aria2 parses the
// options given with a transfer each time one is added, which costs a course of many
// short files time between them. `retry`: the policy the session's transfers take
// unless they say otherwise.
aria2::KeyVals sessionOptions(const RetryPolicy& retry) {
    aria2::KeyVals options = {
        {"no-conf", "true"}, // no user configuration file changes the engine
        {"quiet", "true"},   // nothing on the host program's console
        {"max-concurrent-downloads", "16"},
        // aria2 keeps what it knows of each ended download (its options and addresses,
        // some kilobytes) for a later query, by default the last thousand: a course of
        // short files would grow the engine's memory by that much per file. The engine
        // reads a download's end in the event round after it, when at most the
        // concurrent downloads can have ended.
        {"max-download-result", "64"},
        // aria2 writes a file's control file when it opens the file, before any data,
        // and then this often: a process that is killed leaves a file that a later one
        // continues, having lost at most the last second of its progress.
        {"auto-save-interval", "1"},
        {"enable-rpc", "false"},
        // aria2 continues a file from the control file beside it whatever "continue"
        // says; a file without one is never taken for a partial download. A file in the
        // way fails the transfer instead of being replaced or renamed around.
        {"continue", "false"},
        {"allow-overwrite", "false"},
        {"auto-file-renaming", "false"},
        {"dry-run", "false"},
        // A server that cannot continue a partial file gets it fetched from the start.
        {"always-resume", "false"},
        {"allow-piece-length-change", "true"},
        {"split", std::to_string(connectionsPerFile)},
        {"max-connection-per-server", std::to_string(connectionsPerFile)},
        {"min-split-size", std::to_string(smallestPiece)},
        // Sparse writes: no second pass over the disk to fill the file with zeros first.
        {"file-allocation", "none"},
        // Only the given address is ever used: a reply that is a torrent or a metalink is
        // saved as the file asked for, never followed to other sources or other files.
        {"follow-torrent", "false"},
        {"follow-metalink", "false"},
        // aria2 reads the proxy variables of the environment even as a library; the
        // program has decided each task's proxy already (dlengineSetTaskProxy), so the
        // session's defaults are none, and no_proxy is none of aria2's business either.
        {"http-proxy", ""},
        {"https-proxy", ""},
        {"ftp-proxy", ""},
        {"all-proxy", ""},
        {"no-proxy", ""},
        // The file's time stays the time it was written (and a file in the way keeps its
        // own).
        {"remote-time", "false"},
    };
    addRetryOptions(options, retry);
    return options;
}

aria2::KeyVals transferOptions(const TaskRequest& request, const std::string& fileName, bool probe,
                               const RetryPolicy& sessionRetry) {
    aria2::KeyVals options = {{"dir", request.folder}};
    // The probe sends HEAD for the reply's length, and no body; it needs "continue" to
    // get as far as that with a shorter file in the way.
    if (probe)
        options.insert(options.end(), {{"continue", "true"}, {"dry-run", "true"}});
    // The retry policy can change between two transfers (tests shorten it).
    if (const RetryPolicy retry = currentRetryPolicy(); retry != sessionRetry)
        addRetryOptions(options, retry);
    if (!fileName.empty())
        options.emplace_back("out", fileName);
    if (!request.referrer.empty())
        options.emplace_back("header", "Referer: " + request.referrer);
    if (!request.cookies.empty())
        options.emplace_back("header", "Cookie: " + request.cookies);
    addProxyOptions(options, request.proxy);
    return options;
}

std::string sessionAddress(std::string url) {
    const auto colon = url.find("://");
    if (colon != std::string::npos)
        std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), url.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return url;
}
