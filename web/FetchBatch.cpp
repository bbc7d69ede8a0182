#include "web/FetchBatch.h"

#include "web/Transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

using web_detail::Clock;
using web_detail::Transfer;

namespace {

// The longest wait for network activity before `cancelled` and the stall watch are
// looked at again.
constexpr int lookAgainMs = 25;

struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// The requests of one fetchAll call under way, in one multi handle that keeps the
// connections alive between them. Whatever way the call ends, the destructor takes every
// handle out of the multi handle and closes the connections.
class Batch {
public:
    explicit Batch(std::size_t slots) : multi_(curl_multi_init()) {
        if (multi_) {
            curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(slots));
            curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
        }
    }
    ~Batch() { stopAll(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    std::size_t running() const { return active_.size(); }

    // Starts the request. One that is over at once (an unusable address, no handle)
    // goes straight to the finished ones.
    void start(std::size_t index, const HttpRequest& request) {
        auto transfer = std::make_unique<Transfer>(request);
        const int retries = std::max(request.retries, 0);
        if (add(*transfer))
            active_.push_back({index, std::move(transfer), current_, &request, retries});
        else
            finished_.push_back({index, std::move(transfer), nullptr, &request, 0});
    }

    // Lets libcurl move what it can, ends the requests whose last hop finished or
    // stalled, and starts the next hop of those being redirected.
    void step() {
        int stillRunning = 0;
        curl_multi_perform(multi_.get(), &stillRunning);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const CURLcode code = message->data.result;
            const auto entry = std::ranges::find(active_, message->easy_handle, &Active::handle);
            if (entry == active_.end())
                continue;
            curl_multi_remove_handle(multi_.get(), entry->handle);
            entry->handle = nullptr;
            entry->transfer->finishHop(code);
            if (add(*entry->transfer))
                entry->handle = current_;
        }
        const Clock::time_point now = Clock::now();
        for (Active& entry : active_) {
            if (entry.handle && entry.transfer->stalled(now)) {
                curl_multi_remove_handle(multi_.get(), entry.handle);
                entry.handle = nullptr;
                entry.transfer->abandon(FetchError::timedOut);
            }
        }
        for (auto entry = active_.begin(); entry != active_.end();) {
            if (entry->handle || retried(*entry)) {
                ++entry;
                continue;
            }
            finished_.push_back(std::move(*entry));
            entry = active_.erase(entry);
        }
    }

    void wait() { curl_multi_poll(multi_.get(), nullptr, 0, lookAgainMs, nullptr); }

    // Hands every finished reply to `onReply`, oldest first.
    void deliver(const ReplyHandler& onReply) {
        while (!finished_.empty()) {
            Active entry = std::move(finished_.front());
            finished_.erase(finished_.begin());
            onReply(entry.index, entry.transfer->takeReply());
        }
    }

    // Abandons every request under way and closes the connections; their replies
    // (FetchError::cancelled) wait in `finished`.
    void cancel() {
        for (Active& entry : active_) {
            curl_multi_remove_handle(multi_.get(), entry.handle);
            entry.handle = nullptr;
            entry.transfer->abandon(FetchError::cancelled);
            finished_.push_back(std::move(entry));
        }
        active_.clear();
        multi_.reset();
    }

private:
    struct Active {
        std::size_t index;
        std::unique_ptr<Transfer> transfer;
        CURL* handle; // of the hop under way; null once the transfer is done
        const HttpRequest* request;
        int retriesLeft;
    };

    static bool worthRetrying(FetchError error) {
        switch (error) {
        case FetchError::cannotConnect:
        case FetchError::timedOut:
        case FetchError::noReply:
        case FetchError::cutShort:
            return true;
        default:
            return false;
        }
    }

    // Sends a request that failed on the way again, while it has retries left; true
    // when it is under way again.
    bool retried(Active& entry) {
        if (entry.retriesLeft <= 0 || !worthRetrying(entry.transfer->error()))
            return false;
        --entry.retriesLeft;
        entry.transfer = std::make_unique<Transfer>(*entry.request);
        if (!add(*entry.transfer))
            return false;
        entry.handle = current_;
        return true;
    }

    // Adds the transfer's next hop to the multi handle (then `current_` is its easy
    // handle); false when the transfer is done.
    bool add(Transfer& transfer) {
        if (transfer.done())
            return false;
        current_ = transfer.startHop();
        if (!current_)
            return false;
        if (!multi_ || curl_multi_add_handle(multi_.get(), current_) != CURLM_OK) {
            transfer.abandon(FetchError::otherFailure);
            return false;
        }
        return true;
    }

    void stopAll() {
        for (Active& entry : active_) {
            if (entry.handle && multi_)
                curl_multi_remove_handle(multi_.get(), entry.handle);
        }
        active_.clear(); // the transfers free their easy handles
        multi_.reset();
    }

    CurlMulti multi_;
    CURL* current_ = nullptr;
    std::vector<Active> active_;
    std::vector<Active> finished_;
};

} // namespace

void fetchAll(std::span<const HttpRequest> requests, std::size_t maxInFlight,
              const ReplyHandler& onReply, const CancelCheck& cancelled) {
    const std::size_t slots = std::max<std::size_t>(maxInFlight, 1);
    const auto isCancelled = [&cancelled] { return cancelled && cancelled(); };
    web_detail::initialiseCurlOnce();
    Batch batch(slots);
    std::size_t next = 0;
    bool stopped = false;
    while (true) {
        while (!stopped && next < requests.size() && batch.running() < slots) {
            stopped = isCancelled();
            if (!stopped) {
                batch.start(next, requests[next]);
                ++next;
            }
        }
        batch.deliver(onReply);
        if (stopped)
            break;
        if (batch.running() == 0) {
            if (next == requests.size())
                break;
            continue; // replies handed over at once leave slots to fill
        }
        batch.step();
        batch.deliver(onReply);
        stopped = isCancelled();
        if (stopped)
            break;
        // Free slots are filled at once; otherwise wait for the network.
        if (batch.running() != 0 && (batch.running() == slots || next == requests.size()))
            batch.wait();
    }
    if (!stopped)
        return;
    batch.cancel();
    batch.deliver(onReply);
    for (; next < requests.size(); ++next) {
        HttpReply reply;
        reply.error = FetchError::cancelled;
        reply.cookies = requests[next].cookies;
        onReply(next, std::move(reply));
    }
}
