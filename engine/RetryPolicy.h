#pragma once
// How often and how patiently a transfer retries after a transient failure (a reset
// connection, a 5xx reply, a time-out). Taken up by every task created afterwards.

#include <chrono>

struct RetryPolicy {
    // Five tries without a new byte end a transfer; a try that brings bytes starts the
    // count again.
    int maxTries = 5;
    // The pause before a try after a busy reply or a connection that could not be made:
    // half a second, doubling with each further such try up to eight seconds. A short
    // fault (a 503 from a moment's overload) costs half a second, while a server that
    // stays down is not asked again and again.
    std::chrono::milliseconds firstWait{500};
    std::chrono::milliseconds longestWait{8000};
    // A connection that delivers nothing for this long is dropped and its range asked
    // for again.
    int timeoutSeconds = 5;
    int connectTimeoutSeconds = 15;

    bool operator==(const RetryPolicy&) const = default;
};

// The longest a server's Retry-After is waited for; a longer one is cut to it.
constexpr std::chrono::seconds longestRetryAfter{60};

RetryPolicy currentRetryPolicy();
// Values below their minimum (1 try, no pause, 1 s time-outs) are raised to it; the
// first wait is at most the longest.
void setRetryPolicy(RetryPolicy policy);
