/*
 * Holds one process-wide RetryPolicy behind a mutex: setRetryPolicy brings values into range
 * before storing them, and currentRetryPolicy returns a copy.
 */
#include "engine/RetryPolicy.h"

#include <algorithm>
#include <mutex>

namespace {
std::mutex policyMutex;
RetryPolicy policy;
} // namespace

RetryPolicy currentRetryPolicy() {
    std::lock_guard lock(policyMutex);
    return policy;
}

void setRetryPolicy(RetryPolicy next) {
    using std::chrono::milliseconds;
    next.maxTries = std::max(next.maxTries, 1);
    // The longest wait is clamped first, so firstWait's upper bound is already within 0 to 600 s.
    next.longestWait = std::clamp(next.longestWait, milliseconds(0), milliseconds(600'000));
    next.firstWait = std::clamp(next.firstWait, milliseconds(0), next.longestWait);
    next.timeoutSeconds = std::clamp(next.timeoutSeconds, 1, 600);
    next.connectTimeoutSeconds = std::clamp(next.connectTimeoutSeconds, 1, 600);
    std::lock_guard lock(policyMutex);
    policy = next;
}
