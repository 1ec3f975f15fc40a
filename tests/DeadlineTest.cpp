#include "platform/Deadline.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(PollTimeoutUntil, RoundsUpAndStopsAtZeroAndTheCap) {
    EXPECT_EQ(platform::pollTimeoutUntil(Clock::now() - 5s), 0);
    // Time passes between the call and the deadline being built, never the other way.
    EXPECT_GE(platform::pollTimeoutUntil(Clock::now() + 300us), 1);
    EXPECT_LE(platform::pollTimeoutUntil(Clock::now() + 300us), 1);
    EXPECT_EQ(platform::pollTimeoutUntil(Clock::now() + 1h, 100ms), 100);
    const int left = platform::pollTimeoutUntil(Clock::now() + 2500ms);
    EXPECT_GE(left, 2499);
    EXPECT_LE(left, 2500);
}

// A time-out that truncates gives poll() 0 while less than 1 ms is left, and
// a wait for a deadline then spins through thousands of empty polls.
TEST(PollTimeoutUntil, AWaitForAShortDeadlineSleepsInsteadOfSpinning) {
    for (const auto ahead : {200us, 900us, 1500us}) {
        const auto deadline = Clock::now() + ahead;
        int polls = 0;
        while (Clock::now() < deadline && polls < 1000) {
            ::poll(nullptr, 0, platform::pollTimeoutUntil(deadline));
            ++polls;
        }
        EXPECT_LE(polls, 3) << "for a deadline " << ahead.count() << " us ahead";
    }
}

}  // namespace
