#pragma once

#include <QAbstractTableModel>
#include <memory>
#include <vector>

#include "nodes/ConnectionList.h"

// Mirrors the thread-safe connection list on the window's thread. Handlers
// change the list on their own threads; each change only posts one queued
// refresh (several changes in a row share one), so no handler ever waits for
// the window.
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

    // Takes the list's current rows now; also what every queued refresh runs.
    void Refresh();

private:
    std::shared_ptr<nodes::TConnectionList> FConnections;
    std::vector<nodes::TConnectionRow> FRows;
    struct TRefreshLink;
    std::shared_ptr<TRefreshLink> FLink;
};
