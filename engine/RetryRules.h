#pragma once
// Whether a transfer aria2 gave up on is tried again, and how long it waits first: the
// engine's retry and wait rules in one place.
//
// aria2 retries a reset, cut or timed-out connection and a 502, 503 or 504 reply itself,
// up to the tries of the retry policy, but gives up at once on any other unexpected
// reply, a 500 among them. Those are tried again here, after the same pause and up to
// the same number of tries. (aria2 reports a 403 the same way, so a refusal costs the
// retries too before the task fails.) A try that brought bytes the file did not have
// before starts the count of tries again: trouble that comes and goes ends the task only
// when it keeps the file from growing, whatever order it comes in.

#include "contract/dlengine.h"
#include "engine/RetryPolicy.h"

#include <chrono>
#include <cstdint>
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
};

struct RetryVerdict {
    enum class Action {
        startOver, // the partial file cannot be continued: begin it anew, at once
        retry,     // add the transfer again after the retry pause
        fail,      // for good: failureOfTry() says why
    };
    Action action = Action::fail;
    bool freshTries = false; // with retry: the try made progress, the count starts again
};

RetryVerdict judgeFailedTry(const FailedTry& tried, const RetryPolicy& policy);

// The pause before the next try of a transfer.
std::chrono::milliseconds retryPause(const RetryPolicy& policy);

// The failure code of a try that failed for good; a write failure on a disk with no room
// left in `folder` is a full disk.
DlengineFailure failureOfTry(int aria2Status, const std::string& folder);
