/*
 * These tests take holds on addresses from TAddressCounts and check that the places in use never
 * pass the limit and all come back. A hold owns one place until it is released or destroyed, and
 * moving it hands that place on. Single-threaded tests follow the count step by step, and the last
 * one lets eight threads compete for one address.
 */
#include "nodes/AddressCounts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using nodes::TAddressCounts;

// Addresses by number, for tables of them.
platform::IpAddress Ip(std::uint32_t Number) {
    return platform::IpAddress::fromIpv4(Number);
}

TEST(AddressCounts, HoldsUpToTheLimitPerAddress) {
    TAddressCounts Counts(2);
    auto First = Counts.TryHold(Ip(1));
    auto Second = Counts.TryHold(Ip(1));
    ASSERT_TRUE(First && Second);
    EXPECT_FALSE(Counts.TryHold(Ip(1)));
    EXPECT_TRUE(Counts.TryHold(Ip(2)));  // another address; its hold goes at once
    EXPECT_EQ(Counts.Online(Ip(1)), 2);
    EXPECT_EQ(Counts.Online(Ip(2)), 0);
    First.reset();
    EXPECT_EQ(Counts.Online(Ip(1)), 1);
    EXPECT_TRUE(Counts.TryHold(Ip(1)));
}

TEST(AddressCounts, AHoldGivesItsPlaceBackOnceWhereverItGoes) {
    TAddressCounts Counts(1);
    {
        auto Hold = Counts.TryHold(Ip(7));
        ASSERT_TRUE(Hold);
        // One place passes through three hold objects and is released twice, so a moved-from hold
        // or a repeated Release() that gave it back again would upset the count.
        TAddressCounts::THold Moved = std::move(*Hold);
        TAddressCounts::THold Again;
        Again = std::move(Moved);
        EXPECT_EQ(Counts.Online(Ip(7)), 1);
        Again.Release();
        Again.Release();
        EXPECT_EQ(Counts.Online(Ip(7)), 0);
    }
    // An address with no holds left is dropped from the table instead of staying with a count of
    // zero.
    EXPECT_EQ(Counts.Addresses(), 0u);
    EXPECT_TRUE(Counts.TryHold(Ip(7)));
}

TEST(AddressCounts, AHoldOutlivesItsCounts) {
    std::optional<TAddressCounts::THold> Hold;
    {
        TAddressCounts Counts(1);
        Hold = Counts.TryHold(Ip(7));
    }
    Hold.reset();  // gives back into counts that only the hold still keeps
}

TEST(AddressCounts, ManyThreadsNeverExceedTheLimitAndLeaveNothing) {
    TAddressCounts Counts(3);
    std::atomic<int> Most{0};
    std::vector<std::thread> Threads;
    for (int t = 0; t < 8; ++t) {
        Threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (auto Hold = Counts.TryHold(Ip(42))) {
                    const int Now = Counts.Online(Ip(42));
                    int Seen = Most;
                    // A failed exchange reloads Seen, so the loop ends once this value is stored
                    // or another thread has stored one at least as high.
                    while (Now > Seen && !Most.compare_exchange_weak(Seen, Now)) {
                    }
                }
            }
        });
    }
    for (auto& Thread : Threads) {
        Thread.join();
    }
    EXPECT_LE(Most, 3);
    EXPECT_EQ(Counts.Online(Ip(42)), 0);
    EXPECT_EQ(Counts.Addresses(), 0u);
}

}  // namespace
