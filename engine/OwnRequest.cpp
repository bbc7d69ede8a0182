/*
 * Runs one request's work on a thread of its own with std::async and hands its answer back through
 * a promise and future. The cancel flag and progress counter are shared with that thread, so each
 * run gets fresh ones. The engine polls ready(), then calls take() once.
 */
#include "engine/OwnRequest.h"

#include <chrono>

void OwnRequest::start(Work work, std::function<void()> done) {
    cancel();
    // The earlier thread is joined before its shared flags are replaced.
    if (runner_.valid())
        runner_.wait();
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    progress_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::promise<OwnAnswer> promise;
    answer_ = promise.get_future();
    runner_ = std::async(std::launch::async,
                         [work = std::move(work), done = std::move(done), cancel = cancel_,
                          progress = progress_, promise = std::move(promise)]() mutable {
                             OwnAnswer answer;
                             try {
                                 answer = work(*cancel, *progress);
                             } catch (...) {
                                 answer.failure = DLENGINE_FAILURE_OTHER_ERROR;
                             }
                             // The answer is in before the engine thread is woken for it.
                             promise.set_value(std::move(answer));
                             if (done)
                                 done();
                         });
}

bool OwnRequest::ready() const {
    // A zero wait polls without blocking.
    return answer_.valid() &&
           answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

OwnAnswer OwnRequest::take() {
    // get() leaves answer_ invalid, so running() turns false.
    return answer_.get();
}

void OwnRequest::cancel() {
    if (cancel_)
        *cancel_ = true;
}

void OwnRequest::discard() {
    cancel();
    if (runner_.valid())
        runner_.wait();
    answer_ = {};
}
