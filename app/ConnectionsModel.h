#pragma once

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QTimer>
#include <memory>
#include <vector>

#include "nodes/ConnectionList.h"

// Mirrors the thread-safe connection list on the window's thread. Handlers
// change the list on their own threads; each change only posts one queued
// refresh (several changes in a row share one), so no handler ever waits for
// the window. Refreshes come at most every RefreshInterval, so that hundreds of
// callers a second do not keep the window repainting.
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

    // Takes the list's current rows now.
    void Refresh();

private:
    void RefreshSoon();

    std::shared_ptr<nodes::TConnectionList> FConnections;
    std::vector<nodes::TConnectionRow> FRows;
    QElapsedTimer FSinceRefresh;
    QTimer FThrottle;
    struct TRefreshLink;
    std::shared_ptr<TRefreshLink> FLink;
};
