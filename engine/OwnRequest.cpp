#include "engine/OwnRequest.h"

#include <chrono>

void OwnRequest::start(Work work) {
    cancel();
    if (answer_.valid())
        answer_.wait();
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    progress_ = std::make_shared<std::atomic<std::int64_t>>(0);
    answer_ = std::async(std::launch::async,
                         [work = std::move(work), cancel = cancel_, progress = progress_] {
                             try {
                                 return work(*cancel, *progress);
                             } catch (...) {
                                 OwnAnswer failed;
                                 failed.failure = DLENGINE_FAILURE_OTHER_ERROR;
                                 return failed;
                             }
                         });
}

bool OwnRequest::ready() const {
    return answer_.valid() &&
           answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

OwnAnswer OwnRequest::take() {
    return answer_.get();
}

void OwnRequest::cancel() {
    if (cancel_)
        *cancel_ = true;
}

void OwnRequest::discard() {
    cancel();
    if (answer_.valid()) {
        answer_.wait();
        answer_ = {};
    }
}
