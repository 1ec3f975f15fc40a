// The window's mirror of the connection list: row changes applied as insertions and
// removals in the list's order, checked by Qt's own model tester.

#include "app/ConnectionsModel.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QSignalSpy>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nodes::TConnectionList;
using TRows = std::vector<std::pair<std::string, std::string>>;

TRows ModelRows(const TConnectionsModel& model) {
    TRows rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        rows.emplace_back(model.index(row, 0).data().toString().toStdString(),
                          model.index(row, 1).data().toString().toStdString());
    }
    return rows;
}

TRows ListRows(const TConnectionList& list) {
    TRows rows;
    for (const auto& row : list.Rows()) {
        rows.emplace_back(row.Node, row.Address);
    }
    return rows;
}

bool WaitWithEvents(const std::function<bool()>& Condition,
                    std::chrono::milliseconds Timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        QApplication::processEvents();
        if (Condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

class ConnectionsModelTest : public testing::Test {
protected:
    std::shared_ptr<TConnectionList> List = std::make_shared<TConnectionList>();
    TConnectionsModel Model{List};
    QAbstractItemModelTester Tester{&Model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy Resets{&Model, &QAbstractItemModel::modelReset};
    QSignalSpy Inserts{&Model, &QAbstractItemModel::rowsInserted};
    QSignalSpy Removes{&Model, &QAbstractItemModel::rowsRemoved};
};

// Callers come and go at random, several between two refreshes; the model follows the list
// through insertions and removals alone, in the "Node #" text order.
TEST_F(ConnectionsModelTest, FollowsTheListWithoutReset) {
    std::mt19937 random(14);
    std::map<int, TConnectionList::TRowId> online;  // node -> row
    for (int round = 0; round < 300; ++round) {
        const int changes = std::uniform_int_distribution<int>(0, 6)(random);
        for (int change = 0; change < changes; ++change) {
            const int node = std::uniform_int_distribution<int>(1, 120)(random);
            if (const auto found = online.find(node); found != online.end()) {
                List->DeleteRow(found->second);
                online.erase(found);
            } else {
                online[node] = List->AddRow(node, "10.0.0." + std::to_string(node % 250));
            }
        }
        // Twice: the second lets rows that came and went leave.
        Model.Refresh();
        Model.Refresh();
        ASSERT_EQ(ModelRows(Model), ListRows(*List)) << "round " << round;
    }
    EXPECT_EQ(Resets.count(), 0);
    EXPECT_GT(Inserts.count(), 0);
    EXPECT_GT(Removes.count(), 0);
}

TEST_F(ConnectionsModelTest, RowsSortAsText) {
    for (int node : {2, 10, 7, 1, 100}) {
        List->AddRow(node, "a");
    }
    Model.Refresh();
    const TRows expected = {{"1", "a"}, {"10", "a"}, {"100", "a"}, {"2", "a"}, {"7", "a"}};
    EXPECT_EQ(ModelRows(Model), expected);
}

// A caller who came and went between two refreshes is shown by the first and gone by the
// next, without a further change to the list.
TEST_F(ConnectionsModelTest, ShortLivedCallerIsShownForOneRefresh) {
    const auto stays = List->AddRow(3, "10.0.0.3");
    Model.Refresh();
    Inserts.clear();
    List->DeleteRow(List->AddRow(1, "192.168.7.1"));
    Model.Refresh();
    EXPECT_EQ(ModelRows(Model), (TRows{{"1", "192.168.7.1"}, {"3", "10.0.0.3"}}));
    EXPECT_EQ(Inserts.count(), 1);
    EXPECT_TRUE(WaitWithEvents([&] { return ModelRows(Model) == TRows{{"3", "10.0.0.3"}}; }));
    EXPECT_EQ(Resets.count(), 0);
    List->DeleteRow(stays);
}

// A flood larger than the journal between two refreshes costs one reset, and the model
// is right again.
TEST_F(ConnectionsModelTest, FloodBeyondTheJournalResetsOnce) {
    const auto kept = List->AddRow(5, "10.0.0.5");
    Model.Refresh();
    for (std::size_t caller = 0; caller < TConnectionList::JournalLength; ++caller) {
        List->DeleteRow(List->AddRow(7, "10.0.0.7"));
    }
    const auto late = List->AddRow(9, "10.0.0.9");
    Model.Refresh();
    EXPECT_EQ(Resets.count(), 1);
    EXPECT_EQ(ModelRows(Model), (TRows{{"5", "10.0.0.5"}, {"9", "10.0.0.9"}}));
    List->DeleteRow(kept);
    Model.Refresh();
    EXPECT_EQ(Resets.count(), 1);
    EXPECT_EQ(ModelRows(Model), (TRows{{"9", "10.0.0.9"}}));
    List->DeleteRow(late);
}

// Handlers change the list on their own threads; the queued refreshes bring the model to the
// list's rows once they stop.
TEST_F(ConnectionsModelTest, HandlerThreadsReachTheModelByThemselves) {
    std::atomic<int> finished{0};
    std::vector<std::thread> handlers;
    for (int t = 0; t < 8; ++t) {
        handlers.emplace_back([this, t, &finished] {
            for (int i = 0; i < 300; ++i) {
                const auto row = List->AddRow(t * 10 + i % 10 + 1, "127.0.0.1");
                if (i % 7 != 0) {
                    List->DeleteRow(row);
                }
            }
            ++finished;
        });
    }
    // The window's thread refreshes while they run.
    WaitWithEvents([&] { return finished == 8; }, 60s);
    for (auto& handler : handlers) {
        handler.join();
    }
    EXPECT_TRUE(WaitWithEvents([&] { return ModelRows(Model) == ListRows(*List); }));
    EXPECT_EQ(Model.rowCount(), 8 * 43);
}

}  // namespace
