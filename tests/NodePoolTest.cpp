#include "nodes/NodePool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "CountedAllocations.h"

using nodes::TNodePool;

namespace {

struct PoolCase {
    const char* name;
    int size;
    std::vector<int> takes;      // nodes expected from successive takes before the releases
    std::vector<int> releases;   // then released in this order
    std::vector<int> thenTakes;  // then expected from successive takes
};

class NodePoolCases : public testing::TestWithParam<PoolCase> {};

TEST_P(NodePoolCases, HandsOutTheLowestFreeNode) {
    const PoolCase& c = GetParam();
    TNodePool pool;
    pool.FillNodePool(c.size);
    for (int expected : c.takes) {
        EXPECT_EQ(pool.TakeNode(), expected);
    }
    for (int node : c.releases) {
        pool.ReleaseNode(node);
    }
    for (int expected : c.thenTakes) {
        EXPECT_EQ(pool.TakeNode(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pool, NodePoolCases,
    testing::Values(PoolCase{"ThreeThenBusy", 3, {1, 2, 3, -1}, {}, {}},
                    PoolCase{"ReleasedNodeIsNextAgain", 5, {1, 2, 3}, {2}, {2, 4}},
                    PoolCase{"SingleNode", 1, {1, -1}, {1}, {1, -1}},
                    PoolCase{"ReleaseGoesToItsSortedPlace", 3, {1, 2, 3}, {2, 1}, {1, 2, -1}},
                    PoolCase{"EmptyPool", 0, {-1}, {}, {}},
                    PoolCase{"NegativeSizeIsEmpty", -4, {-1}, {}, {}},
                    PoolCase{"DoubleReleaseIsStoredOnce", 2, {1, 2}, {1, 1}, {1, -1}},
                    PoolCase{"NumbersNoTakeHandsOutAreNotKept", 1, {1}, {0, 1025, -1}, {-1}}),
    [](const testing::TestParamInfo<PoolCase>& info) { return info.param.name; });

TEST(NodePool, KeysAreFourDigitsInTextOrder) {
    TNodePool pool;
    pool.FillNodePool(TNodePool::MaxNodes + 6);  // no more than there can be
    const auto keys = pool.Keys();
    ASSERT_EQ(keys.size(), 1024u);
    EXPECT_EQ(keys.front(), "0001");
    EXPECT_EQ(keys[9], "0010");
    EXPECT_EQ(keys.back(), "1024");
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    int last = 0;
    for (int i = 0; i < 1024; ++i) {
        last = pool.TakeNode();
    }
    EXPECT_EQ(last, 1024);
    EXPECT_EQ(pool.TakeNode(), -1);
    // Given back out of order, across the words that hold them: taken again lowest first.
    for (const int node : {1000, 64, 63, 65, 1024, 128, 1}) {
        pool.ReleaseNode(node);
    }
    EXPECT_EQ(pool.Keys(),
              (std::vector<std::string>{"0001", "0063", "0064", "0065", "0128", "1000", "1024"}));
    for (const int expected : {1, 63, 64, 65, 128, 1000, 1024, -1}) {
        EXPECT_EQ(pool.TakeNode(), expected);
    }
}

TEST(NodePool, ReleasedKeyLandsBetweenItsNeighbours) {
    TNodePool pool;
    pool.FillNodePool(3);
    pool.TakeNode();  // 1
    pool.TakeNode();  // 2
    pool.TakeNode();  // 3
    pool.ReleaseNode(2);
    pool.ReleaseNode(1);
    EXPECT_EQ(pool.Keys(), (std::vector<std::string>{"0001", "0002"}));
}

// Many threads taking and releasing at once: no node is ever held twice, and
// every node is back at the end.
// Nodes go back on every way out of a handler, unwinding from a failed
// allocation included: giving one back allocates nothing, also after the
// pool was filled again with fewer nodes while more were taken.
TEST(NodePool, GivingANodeBackAllocatesNothing) {
    TNodePool pool;
    pool.FillNodePool(TNodePool::MaxNodes);
    std::vector<int> taken;
    for (int node; (node = pool.TakeNode()) != -1;) {
        taken.push_back(node);
    }
    pool.FillNodePool(2);
    for (const int node : taken) {
        const testing_support::AllocationCount count;
        pool.ReleaseNode(node);
        ASSERT_EQ(count.made(), 0) << "node " << node;
    }
    EXPECT_EQ(pool.Count(), TNodePool::MaxNodes);
}

TEST(NodePool, ConcurrentTakersNeverShareANode) {
    constexpr int Nodes = 64;
    TNodePool pool;
    pool.FillNodePool(Nodes);
    std::mutex heldLock;
    std::set<int> held;
    std::atomic<bool> doubled{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                const int node = pool.TakeNode();
                if (node == -1) {
                    ++refused;
                    continue;
                }
                {
                    std::lock_guard lock(heldLock);
                    if (!held.insert(node).second || node < 1 || node > Nodes) {
                        doubled = true;
                    }
                }
                {
                    std::lock_guard lock(heldLock);
                    held.erase(node);
                }
                pool.ReleaseNode(node);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(doubled);
    EXPECT_EQ(pool.Count(), Nodes);
    EXPECT_EQ(pool.Keys().front(), "0001");
}

}  // namespace
