/*
 * Decides whether a download row can ask for a fresh address, maps an answer without an address to
 * a download problem, and counts refusals. Each question runs on a detached thread, and its answer
 * is posted to the session's event loop.
 */
#include "download/AddressQuestions.h"

#include "core/CourseSession.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

int RefusalCount::count(std::int64_t bytes) {
    // A refusal at a new high of bytes restarts the count: 100, 100, then 150 bytes give 1, 2, 1.
    inARow_ = bytes > mostBytes_ ? 1 : inARow_ + 1;
    mostBytes_ = std::max(mostBytes_, bytes);
    return inARow_;
}

bool canAskAnew(const DownloadRow& row) {
    return !row.lessonId.empty() && !row.service.empty() && row.quality >= 1 && row.quality <= 6;
}

FreshAddressRequest questionFor(const DownloadRow& row) {
    return {row.lessonId, row.course.id, row.quality, row.service};
}

DownloadProblem problemOfMissingAddress(AddressProblem problem) {
    switch (problem) {
    case AddressProblem::timedOut:
        return DownloadProblem::addressTimedOut;
    case AddressProblem::unreachable:
        return DownloadProblem::serviceUnreachable;
    // none and noVideo both end as noAddress.
    case AddressProblem::none:
    case AddressProblem::noVideo:
        break;
    }
    return DownloadProblem::noAddress;
}

std::optional<std::uint64_t> AddressQuestions::ask(FreshAddressRequest request, Answered answered) {
    // The number is only kept once the thread has started, so a failed start uses up no number.
    const std::uint64_t question = lastQuestion_ + 1;
    try {
        // The session owns the event loop: the answer is posted only while it lives, and
        // taken up only while the asker does.
        std::thread([question, source = source_, session = session_, alive = alive_,
                     request = std::move(request), answered = std::move(answered)] {
            // This runs on the worker thread and may wait out the service's time limits; the
            // captured shared pointer keeps the source alive after AddressQuestions is gone.
            const FreshAddress fresh = source->freshAddress(request);
            if (const std::shared_ptr<CourseSession> held = session.lock()) {
                held->loop().post([alive, question, fresh, answered] {
                    if (alive.lock())
                        answered(question, fresh);
                });
            }
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    lastQuestion_ = question;
    return question;
}
