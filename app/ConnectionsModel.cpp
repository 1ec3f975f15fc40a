#include "app/ConnectionsModel.h"

#include <QMetaObject>
#include <atomic>
#include <mutex>

// Shared with the list's listener, which handlers call on their own threads:
// the lock keeps the model alive while a refresh is posted to it.
struct TConnectionsModel::TRefreshLink {
    std::mutex Lock;
    TConnectionsModel* Model = nullptr;
    std::atomic<bool> Pending{false};
};

TConnectionsModel::TConnectionsModel(std::shared_ptr<nodes::TConnectionList> Connections,
                                     QObject* parent)
    : QAbstractTableModel(parent),
      FConnections(std::move(Connections)),
      FLink(std::make_shared<TRefreshLink>()) {
    FLink->Model = this;
    FConnections->SetChangeListener([link = FLink] {
        std::lock_guard lock(link->Lock);
        if (link->Model == nullptr || link->Pending.exchange(true)) {
            return;  // gone, or a refresh is already on its way
        }
        QMetaObject::invokeMethod(link->Model, &TConnectionsModel::RefreshSoon,
                                  Qt::QueuedConnection);
    });
    FThrottle.setSingleShot(true);
    connect(&FThrottle, &QTimer::timeout, this, &TConnectionsModel::Refresh);
    Refresh();
}

TConnectionsModel::~TConnectionsModel() {
    FConnections->SetChangeListener({});
    std::lock_guard lock(FLink->Lock);
    FLink->Model = nullptr;
}

void TConnectionsModel::RefreshSoon() {
    if (FThrottle.isActive()) {
        return;
    }
    const qint64 waited = FSinceRefresh.elapsed();
    if (waited >= RefreshInterval) {
        Refresh();
    } else {
        FThrottle.start(static_cast<int>(RefreshInterval - waited));
    }
}

void TConnectionsModel::Refresh() {
    FThrottle.stop();
    FSinceRefresh.start();
    FLink->Pending = false;
    beginResetModel();
    FRows = FConnections->Rows();
    endResetModel();
}

int TConnectionsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TConnectionsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant TConnectionsModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() ||
        index.row() >= static_cast<int>(FRows.size())) {
        return {};
    }
    const nodes::TConnectionRow& row = FRows[static_cast<std::size_t>(index.row())];
    return QString::fromStdString(index.column() == 0 ? row.Node : row.Address);
}

QVariant TConnectionsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) {
        return {};
    }
    return section == 0 ? QStringLiteral("Node #") : QStringLiteral("IP Address");
}
