/*
 * Turns a steady-clock deadline into a time-out that poll() accepts.
 */
#include "platform/Deadline.h"

#include <algorithm>

namespace platform {

int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline,
                     std::chrono::milliseconds cap) noexcept {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline leaves a negative count, which poll() would take as waiting forever.
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

}  // namespace platform
