#include "engine/RetryRules.h"

#include "engine/Aria2Status.h"
#include "engine/TaskProxy.h"

#include <sys/statvfs.h>

namespace {

// aria2's statuses these rules act on.
constexpr int aria2CatchAll = 1; // also "got EOF" once the tries are used up
constexpr int timedOut = 2;
constexpr int tooSlow = 5;
constexpr int networkProblem = 6;
constexpr int pieceLengthChanged = 10;
constexpr int unexpectedReply = 22;
constexpr int serviceUnavailable = 29; // 503

// Less room than one piece left on the disk when a write failed: the disk is full.
constexpr unsigned long long nearlyFull = 1 << 20;

// Failures that more tries may get past.
bool isTransient(int aria2Status) {
    switch (aria2Status) {
    case aria2CatchAll:
    case timedOut:
    case tooSlow:
    case networkProblem:
    case unexpectedReply:
    case serviceUnavailable:
        return true;
    default:
        return false;
    }
}

// aria2 refuses to continue a file whose control file gives another length than the
// server's reply (a file that changed on the server), and fails on a control file it
// cannot read before it has taken up a byte of the file. Either starts over once.
bool refusedToContinue(const FailedTry& tried) {
    if (!tried.continuing || tried.startedOver)
        return false;
    if (tried.aria2Status != aria2CatchAll && tried.aria2Status != pieceLengthChanged)
        return false;
    return (tried.serverLength > 0 && tried.serverLength != tried.controlTotal) ||
           tried.completedBytes < tried.controlFinished;
}

// The file system of `folder` has (next to) no room left.
bool diskIsFull(const std::string& folder) {
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0)
        return false;
    return static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < nearlyFull;
}

} // namespace

RetryVerdict judgeFailedTry(const FailedTry& tried, const RetryPolicy& policy) {
    using Action = RetryVerdict::Action;
    if (refusedToContinue(tried))
        return {Action::startOver};
    // A signed address that expired, or one the server will not give out: more tries
    // would get the same answer.
    if (tried.askedStatus == 403 || tried.askedStatus == 410)
        return {Action::fail, false, {}, DLENGINE_FAILURE_ADDRESS_REFUSED};
    if (tried.askedStatus == 404)
        return {Action::fail, false, {}, DLENGINE_FAILURE_NOT_FOUND};
    if (!isTransient(tried.aria2Status))
        return {Action::fail};
    if (tried.progressed)
        return {Action::retry, true};
    if (tried.triesMade < policy.maxTries) {
        const auto wait =
            tried.askedStatus == 503 ? tried.retryAfter : std::optional<std::chrono::seconds>();
        return {Action::retry, false, retryPause(policy, tried.triesMade + 1, wait)};
    }
    return {Action::fail};
}

bool asksAddressAfter(int aria2Status) {
    return aria2Status == unexpectedReply || aria2Status == serviceUnavailable;
}

std::chrono::milliseconds retryPause(const RetryPolicy& policy, int nextTry,
                                     std::optional<std::chrono::seconds> retryAfter) {
    if (retryAfter)
        return std::min<std::chrono::milliseconds>(*retryAfter, longestRetryAfter);
    auto wait = policy.firstWait;
    for (int k = 2; k < nextTry && wait < policy.longestWait; ++k)
        wait *= 2;
    return std::min(wait, policy.longestWait);
}

DlengineFailure failureOfTry(int aria2Status, const std::string& folder, const std::string& proxy,
                             const std::string& url) {
    const DlengineFailure code = failureCodeForAria2Status(aria2Status);
    const bool proxyMayBeToBlame = code == DLENGINE_FAILURE_NETWORK_ERROR ||
                                   code == DLENGINE_FAILURE_TIMED_OUT ||
                                   code == DLENGINE_FAILURE_SERVER_ERROR;
    if (!proxy.empty() && proxyMayBeToBlame) {
        if (const auto server = taskProxyOf(proxy)) {
            if (const DlengineFailure blame = proxyFailure(*server, url);
                blame != DLENGINE_FAILURE_NONE)
                return blame;
        }
    }
    // A full disk can surface as any write failure.
    if (code == DLENGINE_FAILURE_FILE_ERROR && diskIsFull(folder))
        return DLENGINE_FAILURE_DISK_FULL;
    return code;
}
