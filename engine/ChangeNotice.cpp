/*
 * Keeps one process-wide change callback and calls it on an engine thread without holding the
 * lock. It counts the calls in flight, so that replacing the callback can wait until none of them
 * is running.
 */
#include "engine/ChangeNotice.h"

#include <condition_variable>
#include <mutex>

namespace {

struct Notice {
    std::mutex mutex;
    std::condition_variable idle;
    DlengineChangeCallback callback = nullptr;
    void* context = nullptr;
    // This counts calls between copying the callback and returning from it; setChangeCallback
    // waits for it to reach zero.
    int callsUnderWay = 0;
};

// Never destroyed: a detached engine thread may publish while the process's static
// objects are being torn down.
Notice& notice() {
    static Notice* const kept = new Notice;
    return *kept;
}

} // namespace

void setChangeCallback(DlengineChangeCallback callback, void* context) {
    Notice& n = notice();
    std::unique_lock lock(n.mutex);
    n.callback = callback;
    n.context = context;
    // A call made from inside the callback would wait here forever, because its own call is still
    // counted.
    n.idle.wait(lock, [&] { return n.callsUnderWay == 0; });
}

void tellChange(std::int32_t handle) noexcept {
    Notice& n = notice();
    DlengineChangeCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(n.mutex);
        if (!n.callback)
            return;
        callback = n.callback;
        context = n.context;
        ++n.callsUnderWay;
    }
    callback(handle, context);
    {
        std::lock_guard lock(n.mutex);
        --n.callsUnderWay;
    }
    n.idle.notify_all();
}
