#pragma once

#include <chrono>

namespace platform {

// The time left until deadline as a poll() time-out: whole milliseconds
// rounded up, so that a wait with less than 1 ms left still sleeps instead
// of spinning through time-outs of 0; 0 once the deadline has passed, and
// never more than cap.
int pollTimeoutUntil(std::chrono::steady_clock::time_point deadline,
                     std::chrono::milliseconds cap = std::chrono::hours(24)) noexcept;

}  // namespace platform
