#include "nodes/ConnectionList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using nodes::TConnectionList;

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

}  // namespace
