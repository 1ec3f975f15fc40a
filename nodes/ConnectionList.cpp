#include "nodes/ConnectionList.h"

#include <algorithm>

namespace nodes {

bool TConnectionList::ShownBefore(const TConnectionRow& a, const TConnectionRow& b) {
    return a.Node != b.Node ? a.Node < b.Node : a.Id < b.Id;
}

TConnectionList::TRowId TConnectionList::AddRow(int node, const std::string& address) {
    TRowId id;
    {
        std::lock_guard lock(FLock);
        id = FNextId++;
        FRows.push_back(TConnectionRow{id, std::to_string(node), address});
        Record(true, FRows.back());
    }
    NotifyChanged();
    return id;
}

void TConnectionList::DeleteRow(TRowId row) {
    {
        std::lock_guard lock(FLock);
        auto found = std::find_if(FRows.begin(), FRows.end(),
                                  [row](const TConnectionRow& r) { return r.Id == row; });
        if (found == FRows.end()) {
            return;
        }
        FRows.erase(found);
        Record(false, TConnectionRow{row, {}, {}});
    }
    NotifyChanged();
}

void TConnectionList::Record(bool added, const TConnectionRow& row) {
    FJournal.push_back(TConnectionChange{added, row});
    if (FJournal.size() > JournalLength) {
        FJournal.pop_front();
    }
    ++FSequence;
}

std::vector<TConnectionRow> TConnectionList::SortedRows() const {
    std::vector<TConnectionRow> rows = FRows;
    std::sort(rows.begin(), rows.end(), ShownBefore);
    return rows;
}

std::vector<TConnectionRow> TConnectionList::Rows() const {
    std::lock_guard lock(FLock);
    return SortedRows();
}

int TConnectionList::RowCount() const {
    std::lock_guard lock(FLock);
    return static_cast<int>(FRows.size());
}

TConnectionChanges TConnectionList::ChangesSince(std::uint64_t Sequence) const {
    std::lock_guard lock(FLock);
    TConnectionChanges changes;
    changes.Sequence = FSequence;
    const std::uint64_t oldest = FSequence - FJournal.size();  // the point before the first entry
    if (Sequence < oldest || Sequence > FSequence) {
        changes.Complete = false;
        changes.Rows = SortedRows();
        return changes;
    }
    changes.Changes.assign(FJournal.begin() + static_cast<std::ptrdiff_t>(Sequence - oldest),
                           FJournal.end());
    return changes;
}

void TConnectionList::SetChangeListener(std::function<void()> listener) {
    std::lock_guard lock(FLock);
    FListener = std::move(listener);
}

void TConnectionList::NotifyChanged() {
    std::function<void()> listener;
    {
        std::lock_guard lock(FLock);
        listener = FListener;
    }
    if (listener) {
        listener();
    }
}

}  // namespace nodes
