#pragma once
// Whether a transfer aria2 gave up on is tried again, and how long it waits first: the
// engine's retry and wait rules in one place.
//
// aria2 is told to wait for nothing itself: it asks for the rest of a cut or timed-out
// connection's range again at once, up to the tries of the retry policy, and gives up at
// once on a 503 and on any other unexpected reply. The engine tries a transfer aria2 gave
// up on again after a pause that starts at half a second and doubles with each try that
// brought no byte, up to the policy's longest; a 503's Retry-After is honoured instead,
// up to a minute. A try that brought bytes the file did not have before starts the count
// of tries again, and the next one follows at once: trouble that comes and goes ends the
// task only when it keeps the file from growing, whatever order it comes in.
//
// aria2 reports a 403 and a 410 as it reports a 500 (its "unexpected reply"); the engine
// asks the address itself before it judges such a try (RangeRequest.h), and a refused
// address fails the task at once rather than after a round of tries.

#include "contract/dlengine.h"
#include "engine/RetryPolicy.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What the engine knows of a try aria2 gave up on.
struct FailedTry {
    int aria2Status = 0;
    // aria2's last figures of the transfer.
    std::int64_t serverLength = 0;
    std::int64_t completedBytes = 0;
    // The try continued a partial file, with what its control file said; `startedOver`:
    // the file was already started over since the caller's last start.
    bool continuing = false;
    bool startedOver = false;
    std::int64_t controlTotal = 0;
    std::int64_t controlFinished = 0;
    // The file got bytes it did not have before the try.
    bool progressed = false;
    int triesMade = 0; // since the caller's last start, this one included
    // What the server said when the engine asked the address itself after the try, if it
    // did: its status (0: no reply), and a 503's Retry-After.
    int askedStatus = -1;
    std::optional<std::chrono::seconds> retryAfter;
};

struct RetryVerdict {
    enum class Action {
        startOver, // the partial file cannot be continued: begin it anew, at once
        retry,     // add the transfer again after the retry pause
        fail,      // for good: failureOfTry() says why
    };
    Action action = Action::fail;
    bool freshTries = false;            // with retry: the try made progress, the count starts again
    std::chrono::milliseconds pause{0}; // with retry
    // With fail: the code when aria2's status does not say it (failureOfTry()).
    DlengineFailure failure = DLENGINE_FAILURE_NONE;
};

RetryVerdict judgeFailedTry(const FailedTry& tried, const RetryPolicy& policy);

// Whether the engine asks the address itself before it judges a try that failed with
// this status of aria2's: its reply tells a refused address from a server error, and a
// 503's Retry-After.
bool asksAddressAfter(int aria2Status);

// The pause before try number `nextTry` (from 2) of a transfer whose earlier tries
// brought no byte; `retryAfter`, when the server gave one, instead (at most a minute).
std::chrono::milliseconds retryPause(const RetryPolicy& policy, int nextTry,
                                     std::optional<std::chrono::seconds> retryAfter = {});

// The failure code of a try that failed for good; a write failure on a disk with no room
// left in `folder` is a full disk. Through a proxy (`proxy` not empty), a transfer that
// failed on the network or on a reply asks the proxy itself whether it was to blame
// (TaskProxy.h).
DlengineFailure failureOfTry(int aria2Status, const std::string& folder,
                             const std::string& proxy = {}, const std::string& url = {});
