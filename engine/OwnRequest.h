#pragma once
// One of the engine's own requests (RangeRequest.h), run on a thread of its own so that
// the engine thread keeps driving the session meanwhile; the engine thread looks for its
// answer in its rounds. Cancelled, a request ends within a second; destroying a running
// one cancels it and waits for that.

#include "contract/dlengine.h"
#include "engine/RangeRequest.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

// What a request run by OwnRequest found.
struct OwnAnswer {
    RangeReply reply; // the last reply
    DlengineFailure failure = DLENGINE_FAILURE_NONE;
    std::int64_t fileSize = 0; // with a confirmation: the file's bytes in the end
    bool unconfirmed = false;  // the server gave neither a length nor a range
};

class OwnRequest final {
public:
    // `cancel` is set when the engine no longer wants the answer; `progress` counts the
    // bytes the work wrote.
    using Work = std::function<OwnAnswer(const std::atomic<bool>& cancel,
                                         std::atomic<std::int64_t>& progress)>;

    OwnRequest() = default;
    OwnRequest(OwnRequest&&) = default;
    OwnRequest& operator=(OwnRequest&&) = delete;
    ~OwnRequest() { cancel(); }

    // Starts `work`; an earlier request still running is cancelled and waited for.
    // `done` is called on the request's thread once its answer is in, so that the engine
    // thread, asleep until its next round, takes it up at once.
    void start(Work work, std::function<void()> done);
    bool running() const { return answer_.valid(); }
    // True once the answer is in; take() then hands it over and the request is done.
    bool ready() const;
    OwnAnswer take();
    void cancel();
    // Cancels a request still running, waits for its end and forgets its answer.
    void discard();
    std::int64_t progress() const { return progress_ ? progress_->load() : 0; }

private:
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<std::atomic<std::int64_t>> progress_;
    std::future<OwnAnswer> answer_;
    std::future<void> runner_; // the request's thread, joined when it is replaced or gone
};
