#include "nodes/ConnectionList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CountedAllocations.h"

using nodes::TConnectionChanges;
using nodes::TConnectionList;
using nodes::TConnectionRow;

namespace {

std::vector<std::string> nodeColumn(const TConnectionList& list) {
    std::vector<std::string> column;
    for (const auto& row : list.Rows()) {
        column.push_back(row.Node);
    }
    return column;
}

TEST(ConnectionList, RowsShowTheNodeInDecimalSortedAsText) {
    TConnectionList list;
    list.AddRow(2, "10.0.0.2");
    list.AddRow(10, "10.0.0.10");
    list.AddRow(7, "192.168.0.20");
    EXPECT_EQ(nodeColumn(list), (std::vector<std::string>{"10", "2", "7"}));
    EXPECT_EQ(list.Rows().back().Address, "192.168.0.20");
}

// A handler deletes its own row, whatever was added or deleted since.
TEST(ConnectionList, DeleteRemovesExactlyTheReferencedRow) {
    TConnectionList list;
    const auto first = list.AddRow(3, "a");
    const auto second = list.AddRow(1, "b");
    list.AddRow(3, "c");  // the same node number again, as between a release and a delete
    list.DeleteRow(second);
    list.DeleteRow(first);
    ASSERT_EQ(list.RowCount(), 1);
    EXPECT_EQ(list.Rows().front().Address, "c");
    list.DeleteRow(first);  // already gone: ignored
    EXPECT_EQ(list.RowCount(), 1);
}

// Rows deleted from the middle, the front and the end leave the others whole and in order.
TEST(ConnectionList, DeletesAnywhereKeepTheOthersInOrder) {
    TConnectionList list;
    std::vector<TConnectionList::TRowId> ids;
    for (int node = 1; node <= 6; ++node) {
        ids.push_back(list.AddRow(node, "192.0.2." + std::to_string(node)));
    }
    for (const int gone : {2, 0, 5}) {
        list.DeleteRow(ids[static_cast<std::size_t>(gone)]);
    }
    std::vector<std::string> shown;
    for (const auto& row : list.Rows()) {
        shown.push_back(row.Node + "@" + row.Address);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"2@192.0.2.2", "4@192.0.2.4", "5@192.0.2.5"}));
}

TEST(ConnectionList, TellsItsListenerAfterEveryChange) {
    TConnectionList list;
    std::atomic<int> changes{0};
    list.SetChangeListener([&] {
        // The listener may read the list: it is called outside the lock.
        list.RowCount();
        ++changes;
    });
    const auto row = list.AddRow(1, "a");
    list.DeleteRow(row);
    list.DeleteRow(row);
    EXPECT_EQ(changes, 2);
}

// A handler deletes its row while it unwinds, perhaps from a failed
// allocation: the deletion and the listener's call allocate nothing, also once
// the journal has come round and its entries are reused.
TEST(ConnectionList, DeletingARowAllocatesNothing) {
    TConnectionList list;
    int changes = 0;
    list.SetChangeListener([&] { ++changes; });
    for (std::size_t round = 0; round < TConnectionList::JournalLength + 5; ++round) {
        const auto row = list.AddRow(static_cast<int>(round % 1000) + 1, "192.168.100.200");
        const testing_support::AllocationCount count;
        list.DeleteRow(row);
        ASSERT_EQ(count.made(), 0) << "deletion number " << round + 1;
    }
    EXPECT_EQ(changes, 2 * static_cast<int>(TConnectionList::JournalLength + 5));
    EXPECT_EQ(list.RowCount(), 0);
}

TEST(ConnectionList, ConcurrentHandlersLeaveNoRowBehind) {
    TConnectionList list;
    std::vector<std::thread> handlers;
    for (int t = 0; t < 8; ++t) {
        handlers.emplace_back([&list, t] {
            for (int i = 0; i < 500; ++i) {
                const auto row = list.AddRow(t + 1, "127.0.0.1");
                list.Rows();
                list.DeleteRow(row);
            }
        });
    }
    for (auto& handler : handlers) {
        handler.join();
    }
    EXPECT_EQ(list.RowCount(), 0);
}

// "+node" for an addition, "-id" for a deletion.
std::vector<std::string> journal(const TConnectionChanges& changes) {
    std::vector<std::string> entries;
    for (const auto& change : changes.Changes) {
        entries.push_back(change.Added ? "+" + change.Row.Node
                                       : "-" + std::to_string(change.Row.Id));
    }
    return entries;
}

TEST(ConnectionList, JournalGivesTheChangesSinceTheLastLook) {
    TConnectionList list;
    EXPECT_TRUE(list.ChangesSince(0).Complete);
    EXPECT_TRUE(list.ChangesSince(0).Changes.empty());
    const auto four = list.AddRow(4, "10.0.0.4");
    list.AddRow(12, "10.0.0.12");
    const TConnectionChanges first = list.ChangesSince(0);
    ASSERT_TRUE(first.Complete);
    EXPECT_EQ(first.Sequence, 2u);
    EXPECT_EQ(journal(first), (std::vector<std::string>{"+4", "+12"}));
    EXPECT_EQ(first.Changes[1].Row.Address, "10.0.0.12");

    list.DeleteRow(four);
    list.DeleteRow(four);  // unknown now: no change
    list.AddRow(4, "10.0.0.44");
    const TConnectionChanges second = list.ChangesSince(first.Sequence);
    ASSERT_TRUE(second.Complete);
    EXPECT_EQ(second.Sequence, 4u);
    EXPECT_EQ(journal(second), (std::vector<std::string>{"-" + std::to_string(four), "+4"}));
    EXPECT_TRUE(list.ChangesSince(second.Sequence).Changes.empty());
    // A point the list never reached is not one to go on from.
    EXPECT_FALSE(list.ChangesSince(second.Sequence + 1).Complete);
}

// A reader further behind than the journal reaches gets all rows instead, however many
// changes there were: the journal never grows past its length.
TEST(ConnectionList, JournalIsBoundedAndFallsBackToTheRows) {
    TConnectionList list;
    const auto kept = list.AddRow(2, "a");
    for (std::size_t i = 0; i < TConnectionList::JournalLength; ++i) {
        list.DeleteRow(list.AddRow(9, "b"));
    }
    const std::uint64_t last = 1 + 2 * TConnectionList::JournalLength;
    const TConnectionChanges behind = list.ChangesSince(0);
    EXPECT_FALSE(behind.Complete);
    EXPECT_EQ(behind.Sequence, last);
    EXPECT_TRUE(behind.Changes.empty());
    ASSERT_EQ(behind.Rows.size(), 1u);
    EXPECT_EQ(behind.Rows[0].Id, kept);

    const TConnectionChanges oldest = list.ChangesSince(last - TConnectionList::JournalLength);
    EXPECT_TRUE(oldest.Complete);
    EXPECT_EQ(oldest.Changes.size(), TConnectionList::JournalLength);
    EXPECT_FALSE(list.ChangesSince(last - TConnectionList::JournalLength - 1).Complete);
}

// Replaying the journal while handlers change the list on their threads ends with exactly
// the list's rows.
TEST(ConnectionList, JournalReplayedUnderConcurrentChangesGivesTheRows) {
    TConnectionList list;
    std::atomic<int> running{8};
    std::vector<std::thread> handlers;
    for (int t = 0; t < 8; ++t) {
        handlers.emplace_back([&list, &running, t] {
            for (int i = 0; i < 500; ++i) {
                const auto row = list.AddRow(t * 100 + i % 50, "127.0.0.1");
                if (i % 5 != 0) {
                    list.DeleteRow(row);
                }
            }
            --running;
        });
    }
    std::vector<TConnectionRow> replayed;
    std::uint64_t sequence = 0;
    for (bool last = false; !last;) {
        last = running == 0;
        TConnectionChanges changes = list.ChangesSince(sequence);
        ASSERT_TRUE(changes.Complete) << "the reader fell behind the journal";
        sequence = changes.Sequence;
        for (auto& change : changes.Changes) {
            if (change.Added) {
                replayed.push_back(change.Row);
            } else {
                std::erase_if(replayed,
                              [&](const TConnectionRow& row) { return row.Id == change.Row.Id; });
            }
        }
    }
    for (auto& handler : handlers) {
        handler.join();
    }
    std::sort(replayed.begin(), replayed.end(), TConnectionList::ShownBefore);
    const auto rows = list.Rows();
    ASSERT_EQ(replayed.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(replayed[i].Id, rows[i].Id);
    }
}

}  // namespace
