#include "engine/RetryRules.h"

#include "engine/Aria2Status.h"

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
    if (tried.progressed && isTransient(tried.aria2Status))
        return {Action::retry, true};
    if (tried.aria2Status == unexpectedReply && tried.triesMade < policy.maxTries)
        return {Action::retry};
    return {Action::fail};
}

std::chrono::milliseconds retryPause(const RetryPolicy& policy) {
    return std::chrono::seconds(policy.retryWaitSeconds);
}

DlengineFailure failureOfTry(int aria2Status, const std::string& folder) {
    const DlengineFailure code = failureCodeForAria2Status(aria2Status);
    // A full disk can surface as any write failure.
    if (code == DLENGINE_FAILURE_FILE_ERROR && diskIsFull(folder))
        return DLENGINE_FAILURE_DISK_FULL;
    return code;
}
