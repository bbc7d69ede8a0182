/*
 * Runs the round loop behind confirmEnd. Each round asks for bytes from the current file size,
 * fetchRangeInto writes the reply as planFor decides, and judge() sorts the reply into confirmed,
 * unconfirmable, another round, or a failed round. Bytes written move the size forward after a
 * 206, or reset it to the body's length after a 200, and they reset the count of failed rounds.
 * Failed rounds pause between tries and give up after the policy's tries, with a failure code
 * taken from the last reply.
 */
#include "engine/EndConfirmation.h"

#include "engine/RetryRules.h"

#include <cstdio>
#include <thread>

namespace {

// What is written of a reply to "bytes=N-": the rest of the file after N, or a whole
// file of another length in place of it.
BodyPlan planFor(const RangeReply& head, std::int64_t from) {
    // A 206 is appended only when it starts exactly at N. A 200 with a different stated length is
    // written from 0, replacing the file. Anything else, such as a 200 of length N or with no
    // length, writes nothing.
    if (head.status == 206 && head.rangeStart == from)
        return {true, from};
    if (head.status == 200 && head.contentLength && *head.contentLength != from)
        return {true, 0};
    return {};
}

enum class Step { confirmed, unconfirmable, again, failedRound };

Step judge(const RangeReply& reply, std::int64_t from) {
    switch (reply.status) {
    case 416:
        return Step::confirmed;
    case 206:
        if (reply.rangeStart != from)
            return Step::failedRound;
        // A 206 at N that brought no bytes counts as a failed round, not as progress.
        return reply.bodyBytes > 0 ? Step::again : Step::failedRound;
    case 200:
        if (!reply.contentLength)
            return Step::unconfirmable;
        if (*reply.contentLength == from)
            return Step::confirmed;
        // A whole body of its stated length is the file.
        if (reply.bodyComplete && reply.bodyBytes == *reply.contentLength)
            return Step::confirmed;
        // A 200 body that is short or does not match its length leaves the file at bodyBytes from
        // 0, and the next round asks from there.
        return reply.bodyBytes > 0 ? Step::again : Step::failedRound;
    default:
        return Step::failedRound;
    }
}

DlengineFailure failureOfRound(const RangeReply& reply) {
    if (reply.fromProxy)
        return DLENGINE_FAILURE_PROXY_REFUSED;
    if (reply.status == 403 || reply.status == 410)
        return DLENGINE_FAILURE_ADDRESS_REFUSED;
    if (reply.status == 404)
        return DLENGINE_FAILURE_NOT_FOUND;
    if (reply.status == 0)
        return DLENGINE_FAILURE_NETWORK_ERROR;
    return DLENGINE_FAILURE_SERVER_ERROR;
}

// Waits `pause`, or less when cancelled; false when cancelled.
bool pauseUnlessCancelled(std::chrono::milliseconds pause, const std::atomic<bool>& cancel) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
        if (cancel)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !cancel;
}

} // namespace

OwnAnswer confirmEnd(RangeRequest request, const std::string& path, std::int64_t bytesOnDisk,
                     const RetryPolicy& policy, const std::atomic<bool>& cancel,
                     std::atomic<std::int64_t>& progress) {
    request.cancel = &cancel;
    request.oneByte = false;
    OwnAnswer answer;
    answer.fileSize = bytesOnDisk;
    int failedRounds = 0;
    while (!cancel) {
        request.from = answer.fileSize;
        answer.reply = fetchRangeInto(request, path, &planFor, &progress);
        const Step step = judge(answer.reply, request.from);
        if (answer.reply.bodyBytes > 0) {
            const bool replaced = answer.reply.status == 200;
            // For example, 1000 bytes on disk plus a 206 from 1000 that brings 500 gives 1500,
            // while a 200 that brings 800 gives 800.
            answer.fileSize = (replaced ? 0 : request.from) + answer.reply.bodyBytes;
            failedRounds = 0;
        }
        switch (step) {
        case Step::confirmed:
            return answer;
        case Step::unconfirmable:
            answer.unconfirmed = true;
            std::fprintf(stderr,
                         "dlengine: %s: the server gives neither a length nor a range; the "
                         "file of %lld bytes is taken as it came\n",
                         path.c_str(), static_cast<long long>(answer.fileSize));
            return answer;
        case Step::again:
            continue;
        case Step::failedRound:
            // retryPause gets the number of the try about to be made. A cancel during the pause
            // ends the loop with this round's failure code.
            if (++failedRounds >= policy.maxTries ||
                !pauseUnlessCancelled(retryPause(policy, failedRounds + 1), cancel)) {
                answer.failure = failureOfRound(answer.reply);
                return answer;
            }
            break;
        }
    }
    // Reached only when cancel is seen at the top of a round, including just after a round that
    // wrote bytes.
    answer.failure = DLENGINE_FAILURE_OTHER_ERROR;
    return answer;
}
