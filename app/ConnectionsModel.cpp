#include "app/ConnectionsModel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <unordered_map>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

// Shared with the list's listener, which handlers call on their own threads,
// and which must allocate nothing: it only wakes the window's thread through
// an eventfd, once for several changes in a row. A wake that comes after the
// model has gone reaches nobody.
struct TConnectionsModel::TRefreshLink {
    platform::UniqueFd Wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<bool> Pending{false};
};

TConnectionsModel::TConnectionsModel(std::shared_ptr<nodes::TConnectionList> Connections,
                                     QObject* parent)
    : QAbstractTableModel(parent),
      FConnections(std::move(Connections)),
      FLink(std::make_shared<TRefreshLink>()) {
    if (!FLink->Wake.valid()) {
        platform::throwSystemError("eventfd");
    }
    FWakes = std::make_unique<QSocketNotifier>(FLink->Wake.get(), QSocketNotifier::Read);
    connect(FWakes.get(), &QSocketNotifier::activated, this, [this] {
        std::uint64_t count = 0;
        static_cast<void>(::read(FLink->Wake.get(), &count, sizeof count));
        RefreshSoon();
    });
    FConnections->SetChangeListener([link = FLink] {
        if (!link->Pending.exchange(true)) {
            const std::uint64_t one = 1;
            static_cast<void>(::write(link->Wake.get(), &one, sizeof one));
        }
    });
    FThrottle.setSingleShot(true);
    connect(&FThrottle, &QTimer::timeout, this, &TConnectionsModel::Refresh);
    Refresh();
}

TConnectionsModel::~TConnectionsModel() {
    FConnections->SetChangeListener({});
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
    // Before the read: a change made after it posts the next refresh.
    FLink->Pending = false;
    nodes::TConnectionChanges changes = FConnections->ChangesSince(FSequence);
    FSequence = changes.Sequence;
    if (!changes.Complete) {
        beginResetModel();
        FRows = std::move(changes.Rows);
        FLeaving.clear();
        endResetModel();
        return;
    }
    if (changes.Changes.empty() && FLeaving.empty()) {
        return;
    }

    std::unordered_set<std::uint64_t> removed = std::move(FLeaving);
    FLeaving.clear();
    std::unordered_map<std::uint64_t, nodes::TConnectionRow> added;
    for (nodes::TConnectionChange& change : changes.Changes) {
        const std::uint64_t id = change.Row.Id;
        if (change.Added) {
            added.emplace(id, std::move(change.Row));
        } else if (added.count(id) != 0) {
            FLeaving.insert(id);  // came and went since the last refresh: shown until the next
        } else {
            removed.insert(id);
        }
    }
    std::vector<nodes::TConnectionRow> arriving;
    arriving.reserve(added.size());
    for (auto& [id, row] : added) {
        arriving.push_back(std::move(row));
    }

    emit ChangesAboutToApply();
    RemoveRows(removed);
    InsertRows(std::move(arriving));
    emit ChangesApplied();
    if (!FLeaving.empty()) {
        FThrottle.start(RefreshInterval);
    }
}

// Runs of neighbouring rows go in one removal each, the last run first, so
// that the earlier rows keep their numbers.
void TConnectionsModel::RemoveRows(const std::unordered_set<std::uint64_t>& Ids) {
    if (Ids.empty()) {
        return;
    }
    int row = static_cast<int>(FRows.size()) - 1;
    while (row >= 0) {
        if (Ids.count(FRows[static_cast<std::size_t>(row)].Id) == 0) {
            --row;
            continue;
        }
        const int last = row;
        while (row > 0 && Ids.count(FRows[static_cast<std::size_t>(row - 1)].Id) != 0) {
            --row;
        }
        beginRemoveRows({}, row, last);
        FRows.erase(FRows.begin() + row, FRows.begin() + last + 1);
        endRemoveRows();
        --row;
    }
}

// Each run of new rows that falls between the same two shown rows goes in one
// insertion, from the top down.
void TConnectionsModel::InsertRows(std::vector<nodes::TConnectionRow> Rows) {
    std::sort(Rows.begin(), Rows.end(), nodes::TConnectionList::ShownBefore);
    auto next = Rows.begin();
    std::size_t from = 0;
    while (next != Rows.end()) {
        const auto at = std::lower_bound(FRows.begin() + static_cast<std::ptrdiff_t>(from),
                                         FRows.end(), *next, nodes::TConnectionList::ShownBefore);
        auto end = next + 1;
        if (at != FRows.end()) {
            end = std::lower_bound(end, Rows.end(), *at, nodes::TConnectionList::ShownBefore);
        } else {
            end = Rows.end();
        }
        const int first = static_cast<int>(at - FRows.begin());
        const int count = static_cast<int>(end - next);
        beginInsertRows({}, first, first + count - 1);
        FRows.insert(FRows.begin() + first, std::make_move_iterator(next),
                     std::make_move_iterator(end));
        endInsertRows();
        from = static_cast<std::size_t>(first + count);
        next = end;
    }
}

int TConnectionsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TConnectionsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

// An address too long for its column (IPv6 can be 39 characters) is shortened
// with an ellipsis in the list; its tooltip shows it whole.
QVariant TConnectionsModel::data(const QModelIndex& index, int role) const {
    const bool wanted = role == Qt::DisplayRole || (role == Qt::ToolTipRole && index.column() == 1);
    if (!wanted || !index.isValid() || index.row() >= static_cast<int>(FRows.size())) {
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
