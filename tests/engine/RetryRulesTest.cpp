// The engine's retry rules on their own: which failed tries are tried again, after what
// pause, and which fail at once with which code.

#include "engine/RetryRules.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Action = RetryVerdict::Action;

// aria2's statuses: 6 a network problem, 22 an unexpected reply, 29 a 503, 3 not found.
TEST(RetryRules, EachFailedTryIsJudgedByWhatTheServerSaid) {
    // A default-built policy; the expected pauses below follow from its doubling. Try 1 gives 500
    // ms, try 2 gives 1000 ms and try 3 gives 2000 ms.
    const RetryPolicy policy; // 5 tries, 0.5 s doubling up to 8 s
    // One row holds the failed try, the expected action, the pause (checked only for a retry) and
    // the failure code the verdict must carry.
    struct Case {
        const char* what;
        FailedTry tried;
        Action action;
        std::chrono::milliseconds pause;
        DlengineFailure failure;
    };
    // The defaults are askedStatus -1, no bytes, and no Retry-After, so each row sets only what
    // differs.
    const auto tryOf = [](int status, int tries, int asked = -1, bool progressed = false,
                          std::optional<std::chrono::seconds> after = {}) {
        FailedTry tried;
        tried.aria2Status = status;
        tried.triesMade = tries;
        tried.askedStatus = asked;
        tried.progressed = progressed;
        tried.retryAfter = after;
        return tried;
    };
    // A 503 asking for 3600 s expects 60000 ms, so a Retry-After is capped at a minute. A
    // Retry-After on a 206 is ignored and the doubling 500 ms applies. A cut connection that
    // brought bytes is retried with no pause even on try 5, the policy's last, while the same
    // failure without bytes fails.
    const Case cases[] = {
        {"a first 503", tryOf(29, 1, 503), Action::retry, 500ms, DLENGINE_FAILURE_NONE},
        {"a third 503", tryOf(29, 3, 503), Action::retry, 2000ms, DLENGINE_FAILURE_NONE},
        {"a 503 asking for 20 s", tryOf(29, 1, 503, false, 20s), Action::retry, 20000ms,
         DLENGINE_FAILURE_NONE},
        {"a 503 asking for an hour", tryOf(29, 1, 503, false, 3600s), Action::retry, 60000ms,
         DLENGINE_FAILURE_NONE},
        {"a Retry-After on a reply that is no 503", tryOf(29, 1, 206, false, 30s), Action::retry,
         500ms, DLENGINE_FAILURE_NONE},
        {"a cut connection that brought bytes", tryOf(6, 5, -1, true), Action::retry, 0ms,
         DLENGINE_FAILURE_NONE},
        {"a network problem on the last try", tryOf(6, 5), Action::fail, 0ms,
         DLENGINE_FAILURE_NONE},
        {"a 403 to the engine's question", tryOf(22, 1, 403), Action::fail, 0ms,
         DLENGINE_FAILURE_ADDRESS_REFUSED},
        {"a 410 even after bytes came", tryOf(22, 1, 410, true), Action::fail, 0ms,
         DLENGINE_FAILURE_ADDRESS_REFUSED},
        {"a 404 to the engine's question", tryOf(22, 1, 404), Action::fail, 0ms,
         DLENGINE_FAILURE_NOT_FOUND},
        {"a 500 to the engine's question", tryOf(22, 2, 500), Action::retry, 1000ms,
         DLENGINE_FAILURE_NONE},
        {"no answer to the engine's question", tryOf(22, 1, 0), Action::retry, 500ms,
         DLENGINE_FAILURE_NONE},
        {"not found", tryOf(3, 1), Action::fail, 0ms, DLENGINE_FAILURE_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RetryVerdict verdict = judgeFailedTry(c.tried, policy);
        EXPECT_EQ(verdict.action, c.action);
        // A failing verdict's pause is no part of the rule, so it is compared only when the row
        // expects a retry.
        if (c.action == Action::retry) {
            EXPECT_EQ(verdict.pause, c.pause);
        }
        EXPECT_EQ(verdict.failure, c.failure);
    }
}

// For number n the pause is 500·2^(n−2) ms, capped at 8 s. So 2 gives 500 ms, 5 gives 4000 ms, and
// both 6 and 40 give 8000 ms.
TEST(RetryRules, PausesDoubleUpToTheLongest) {
    RetryPolicy policy;
    EXPECT_EQ(retryPause(policy, 2), 500ms);
    EXPECT_EQ(retryPause(policy, 5), 4000ms);
    EXPECT_EQ(retryPause(policy, 6), 8000ms);
    EXPECT_EQ(retryPause(policy, 40), 8000ms);
    // With both waits set to zero, try 3 gets no pause at all.
    policy.longestWait = 0ms;
    policy.firstWait = 0ms;
    EXPECT_EQ(retryPause(policy, 3), 0ms);
}

} // namespace
