/*
 * Replays timed connects against a ban table and checks when a ban starts, when it ends and what
 * is dropped once the table is full. Time is only what a test hands to Connect and Sweep, so hours
 * or days pass without waiting. Parameterised cases look at the answer to each connect, while the
 * separate tests also look at the ended bans, the counters and the two size limits.
 */
#include "nodes/BanTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/IpNetwork.h"

namespace {

using namespace std::chrono_literals;
using nodes::TBanTable;
using TAnswer = TBanTable::TAnswer;

// The table's clock, set by each step: milliseconds after its start.
const TBanTable::TTime Start{std::chrono::hours(1000)};
// Every table is built with Start, so At(0) is the moment the table begins.
TBanTable::TTime At(long long Ms) {
    return Start + std::chrono::milliseconds(Ms);
}

// Text must parse as an address, since the result is dereferenced straight away.
platform::IpAddress Ip(const char* Text) {
    return *platform::parseIpAddress(Text);
}

// Steps run in order on one table, so each expected answer depends on the steps before it.
struct TStep {
    const char* Address;
    long long AtMs;
    TAnswer Expected;
};

// Rule holds the connect count, the window and the length of the ban: {3, 10s, 60s} bans for a
// minute at the third connect within ten seconds. Name becomes part of the test's name, so it must
// be unique and hold only letters, digits or underscores.
struct TBanCase {
    const char* Name;
    TBanTable::TRule Rule;
    std::vector<TStep> Steps;
};

class BanArithmetic : public testing::TestWithParam<TBanCase> {};

TEST_P(BanArithmetic, AnswersEachConnectAsTheRuleSays) {
    TBanTable Table(GetParam().Rule, Start);
    for (const TStep& Step : GetParam().Steps) {
        EXPECT_EQ(Table.Connect(Ip(Step.Address), At(Step.AtMs)).Answer, Step.Expected)
            << Step.Address << " at " << Step.AtMs << " ms";
    }
}

constexpr TAnswer Admitted = TAnswer::Admitted;
constexpr TAnswer Banned = TAnswer::Banned;
constexpr TAnswer Starts = TAnswer::BanStarted;

// Both limits are exclusive at their end. With {3, 10s, 60s}, the connect at 0 is 10000 ms old at
// 10000 and drops out, leaving two; at 10001 those two and the new one make three. With {2, 10s,
// 5s}, a ban started at 100 runs to 5100: 5099 is still banned, while 5100 is admitted and counts
// as the first of a new pair. Thirty days are 2592000000 ms, past the signed 32-bit range, and
// sixty days are past the unsigned one.
INSTANTIATE_TEST_SUITE_P(
    Rules, BanArithmetic,
    testing::Values(TBanCase{"FewerThanTheCountNeverBan",
                             {3, 10s, 60s},
                             {{"192.0.2.1", 0, Admitted}, {"192.0.2.1", 1000, Admitted}}},
                    TBanCase{"TheCountWithinTheWindowBansWithItsLastConnect",
                             {3, 10s, 60s},
                             {{"192.0.2.1", 0, Admitted},
                              {"192.0.2.1", 1000, Admitted},
                              {"192.0.2.1", 2000, Starts},
                              {"192.0.2.1", 3000, Banned}}},
                    TBanCase{"AConnectAWindowOldNoLongerCounts",
                             {3, 10s, 60s},
                             {{"192.0.2.1", 0, Admitted},
                              {"192.0.2.1", 5000, Admitted},
                              {"192.0.2.1", 10000, Admitted},  // the first is exactly 10 s old
                              {"192.0.2.1", 10001, Starts}}},
                    TBanCase{"TheBanEndsAfterItsTimeAndCountingStartsAgain",
                             {2, 10s, 5s},
                             {{"192.0.2.1", 0, Admitted},
                              {"192.0.2.1", 100, Starts},
                              {"192.0.2.1", 5099, Banned},
                              {"192.0.2.1", 5100, Admitted},
                              {"192.0.2.1", 5200, Starts}}},
                    TBanCase{"ConnectsWhileBannedDoNotLengthenTheBan",
                             {2, 10s, 5s},
                             {{"192.0.2.1", 0, Admitted},
                              {"192.0.2.1", 1, Starts},
                              {"192.0.2.1", 2000, Banned},
                              {"192.0.2.1", 4000, Banned},
                              {"192.0.2.1", 5001, Admitted}}},
                    TBanCase{"EachAddressCountsApart",
                             {2, 10s, 60s},
                             {{"192.0.2.1", 0, Admitted},
                              {"192.0.2.2", 100, Admitted},
                              {"192.0.2.1", 200, Starts},
                              {"192.0.2.3", 250, Admitted},
                              {"192.0.2.2", 300, Starts},
                              {"192.0.2.3", 20000, Admitted}}},
                    TBanCase{"ASteadyCallerBelowTheRateIsNeverBanned",
                             {3, 10s, 60s},
                             {{"192.0.2.1", 0, Admitted},
                              {"192.0.2.1", 5000, Admitted},
                              {"192.0.2.1", 10000, Admitted},
                              {"192.0.2.1", 15000, Admitted},
                              {"192.0.2.1", 20000, Admitted}}},
                    // Far beyond the 32-bit milliseconds the counts are kept in.
                    TBanCase{"DaysLaterTheArithmeticStillHolds",
                             {2, 10s, 60s},
                             {{"192.0.2.1", 0, Admitted},
                              {"192.0.2.1", 30LL * 24 * 3600 * 1000, Admitted},
                              {"192.0.2.1", 30LL * 24 * 3600 * 1000 + 9999, Starts},
                              {"192.0.2.2", 60LL * 24 * 3600 * 1000, Admitted},
                              {"192.0.2.2", 60LL * 24 * 3600 * 1000 + 10000, Admitted},
                              {"192.0.2.2", 60LL * 24 * 3600 * 1000 + 10001, Starts}}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(BanTable, ABanEndsAtItsTimeBySweepOrByTheNextConnect) {
    TBanTable Table({2, 10s, 5s}, Start);
    Table.Connect(Ip("192.0.2.1"), At(0));
    // The ban is timed from the connect that completes the count, not from the first: 1000 plus
    // 5000 gives 6000.
    const auto Started = Table.Connect(Ip("192.0.2.1"), At(1000));
    ASSERT_EQ(Started.Answer, Starts);
    EXPECT_EQ(Started.Until, At(6000));
    EXPECT_EQ(Started.Connects, 2);
    // One millisecond before its end the ban holds. The sweep at 6000 reports it, and the one at
    // 7000 finds nothing, so an end is reported once.
    EXPECT_TRUE(Table.Sweep(At(5999)).empty());
    const auto Ended = Table.Sweep(At(6000));
    ASSERT_EQ(Ended.size(), 1u);
    EXPECT_EQ(Ended[0].Address, Ip("192.0.2.1"));
    EXPECT_FALSE(Ended[0].Early);
    EXPECT_TRUE(Table.Sweep(At(7000)).empty());

    // Without a sweep, the next connect of anyone ends it first.
    Table.Connect(Ip("192.0.2.1"), At(8000));
    Table.Connect(Ip("192.0.2.1"), At(8001));
    // The second ban began at 8001 and so ends at 13001, the very time of this connect from
    // another address.
    const auto Other = Table.Connect(Ip("198.51.100.1"), At(13001));
    ASSERT_EQ(Other.Ended.size(), 1u);
    EXPECT_EQ(Other.Ended[0].Address, Ip("192.0.2.1"));
    EXPECT_FALSE(Table.Banned(Ip("192.0.2.1")));
}

TEST(BanTable, AtItsBoundTheLeastRecentCallerIsForgotten) {
    TBanTable Table({2, 10s, 60s}, Start, 3);
    Table.Connect(Ip("192.0.2.1"), At(0));
    Table.Connect(Ip("192.0.2.2"), At(1));
    Table.Connect(Ip("192.0.2.3"), At(2));
    Table.Connect(Ip("192.0.2.4"), At(4));
    EXPECT_EQ(Table.Counters(), 3u);
    // 192.0.2.1 was the least recent: its first connect is forgotten.
    EXPECT_EQ(Table.Connect(Ip("192.0.2.1"), At(5)).Answer, Admitted);
    // 192.0.2.3 is still counted.
    EXPECT_EQ(Table.Connect(Ip("192.0.2.3"), At(6)).Answer, Starts);
}

TEST(BanTable, AFloodOfAddressesNeverEndsABan) {
    TBanTable Table({2, 10s, 60s}, Start, 16);
    Table.Connect(Ip("192.0.2.1"), At(0));
    ASSERT_EQ(Table.Connect(Ip("192.0.2.1"), At(1)).Answer, Starts);
    // Each address connects once, so none reaches the count of two. A hundred share each
    // millisecond and the last comes at 1001, long before the ban's end at 60001.
    for (std::uint32_t i = 0; i < 100000; ++i) {
        const auto Result = Table.Connect(platform::IpAddress::fromIpv4(Ip("10.0.0.0").ipv4() + i),
                                          At(2 + i / 100));
        // ASSERT stops at the first failure rather than repeating it for thousands of addresses.
        ASSERT_TRUE(Result.Ended.empty());
        ASSERT_LE(Table.Counters(), 16u);
    }
    EXPECT_EQ(Table.Connect(Ip("192.0.2.1"), At(3000)).Answer, Banned);
}

TEST(BanTable, WhenTheBansAreFullTheOneNearestItsEndGoesFirst) {
    // The counters may reach 100 but the bans only two, so the third ban has to displace one.
    TBanTable Table({2, 10s, 60s}, Start, 100, 2);
    for (const char* Address : {"192.0.2.1", "192.0.2.2"}) {
        Table.Connect(Ip(Address), At(0));
        Table.Connect(Ip(Address), At(1));
    }
    Table.Connect(Ip("192.0.2.3"), At(2));
    const auto Third = Table.Connect(Ip("192.0.2.3"), At(3));
    ASSERT_EQ(Third.Answer, Starts);
    ASSERT_EQ(Third.Ended.size(), 1u);
    // Both earlier bans end at 60001, so this also fixes the tie: the one begun first goes.
    EXPECT_EQ(Third.Ended[0].Address, Ip("192.0.2.1"));
    EXPECT_TRUE(Third.Ended[0].Early);
    EXPECT_EQ(Table.Bans(), 2u);
    EXPECT_FALSE(Table.Banned(Ip("192.0.2.1")));
    EXPECT_TRUE(Table.Banned(Ip("192.0.2.2")));
    EXPECT_TRUE(Table.Banned(Ip("192.0.2.3")));
}

TEST(BanTable, ASweepForgetsCountsOlderThanTheWindow) {
    TBanTable Table({3, 10s, 60s}, Start);
    Table.Connect(Ip("192.0.2.1"), At(0));
    Table.Connect(Ip("192.0.2.2"), At(5000));
    // The same edge as for connects: a count 9999 ms old stays and one 10000 ms old goes, so the
    // connect at 5000 is forgotten at 15000.
    Table.Sweep(At(9999));
    EXPECT_EQ(Table.Counters(), 2u);
    Table.Sweep(At(10000));
    EXPECT_EQ(Table.Counters(), 1u);
    Table.Sweep(At(15000));
    EXPECT_EQ(Table.Counters(), 0u);
}

}  // namespace
