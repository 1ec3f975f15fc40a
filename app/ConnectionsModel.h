#pragma once

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "nodes/ConnectionList.h"

// Mirrors the thread-safe connection list on the window's thread. Handlers
// change the list on their own threads; each change only wakes the window's
// thread (several changes in a row share one wake, and none allocates), so no
// handler ever waits for the window. Refreshes come at most every RefreshInterval, so that
// thousands of callers a second do not keep the window busy. A refresh takes the changes since the
// last one from the list's journal and applies them as row removals and insertions in the list's
// order, so that views keep their selection and scroll position; only a refresh that has fallen
// behind the journal resets.
//
// Every caller is shown for at least one refresh: a row that was added and
// deleted between two refreshes is inserted by the first and removed by the
// next, one RefreshInterval later.
class TConnectionsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TConnectionsModel(std::shared_ptr<nodes::TConnectionList> Connections,
                               QObject* parent = nullptr);
    ~TConnectionsModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    static constexpr int RefreshInterval = 100;  // milliseconds

    // Takes the list's changes now.
    void Refresh();

signals:
    // Around the row changes of one refresh, for views that keep what they show in place.
    void ChangesAboutToApply();
    void ChangesApplied();

private:
    void RefreshSoon();
    void RemoveRows(const std::unordered_set<std::uint64_t>& Ids);
    void InsertRows(std::vector<nodes::TConnectionRow> Rows);

    std::shared_ptr<nodes::TConnectionList> FConnections;
    std::vector<nodes::TConnectionRow> FRows;  // in the list's order
    std::uint64_t FSequence = 0;
    // Rows that came and went before the last refresh: shown by it, removed by the next.
    std::unordered_set<std::uint64_t> FLeaving;
    QElapsedTimer FSinceRefresh;
    QTimer FThrottle;
    struct TRefreshLink;
    std::shared_ptr<TRefreshLink> FLink;
    std::unique_ptr<QSocketNotifier> FWakes;
};
