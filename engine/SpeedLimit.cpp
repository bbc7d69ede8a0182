#include "engine/SpeedLimit.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace {

// aria2 takes a limit up to the largest int.
constexpr std::int64_t highestLimit = std::numeric_limits<std::int32_t>::max();

std::atomic<std::int64_t> limit{0};

} // namespace

std::int64_t currentSpeedLimit() {
    return limit.load();
}

void setSpeedLimit(std::int64_t bytesPerSecond) {
    limit.store(std::clamp<std::int64_t>(bytesPerSecond, 0, highestLimit));
}
