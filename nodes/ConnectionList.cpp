/*
 * Keeps the rows and a ring of numbered changes under one mutex, so that a reader can copy the
 * sorted rows or ask what happened since the number it last received. Adding and deleting alter
 * rows and ring in one locked step, then call the listener once the lock is released. The listener
 * carries no data; whoever it wakes asks for the changes itself.
 */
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
        // The ring is made here and not on deletion, which must not allocate: a row can only be
        // deleted after an add, so the ring exists by then.
        if (FJournal.empty()) {
            FJournal.resize(JournalLength);
        }
        // Room for the row before anything changes, so that a failed
        // allocation leaves the list as it was.
        FRows.reserve(FRows.size() + 1);
        // Both copies of the strings are made before the id is used up. From here on there are
        // only moves into room already reserved, so rows and journal cannot come apart.
        TConnectionRow row{FNextId, std::to_string(node), address};
        TConnectionRow recorded = row;
        id = FNextId++;
        FRows.push_back(std::move(row));
        TConnectionChange& change = NextChange();
        change.Added = true;
        change.Row = std::move(recorded);
    }
    NotifyChanged();
    return id;
}

void TConnectionList::DeleteRow(TRowId row) noexcept {
    {
        std::lock_guard lock(FLock);
        auto found = std::find_if(FRows.begin(), FRows.end(),
                                  [row](const TConnectionRow& r) { return r.Id == row; });
        if (found == FRows.end()) {
            return;
        }
        // Every reader sorts the rows, so their order here is free: the last
        // one takes the gap, instead of every later row moving down one.
        if (found != FRows.end() - 1) {
            *found = std::move(FRows.back());
        }
        FRows.pop_back();
        // A deletion names only the id; clearing keeps the slot's buffers.
        TConnectionChange& change = NextChange();
        // The slot may still hold an older change, so every field is set anew.
        change.Added = false;
        change.Row.Id = row;
        change.Row.Node.clear();
        change.Row.Address.clear();
    }
    NotifyChanged();
}

TConnectionChange& TConnectionList::NextChange() noexcept {
    // Needs FLock held until the caller has filled the slot. Change 8193 lands at index 0 and
    // overwrites change 1.
    ++FSequence;
    FJournalCount = std::min(FJournalCount + 1, JournalLength);
    return FJournal[(FSequence - 1) % JournalLength];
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
    // After 10000 changes the ring holds 8192, so oldest is 1808: a reader at 1808 gets changes
    // 1809 to 10000, one at 1807 gets all rows. A number beyond FSequence cannot be continued from
    // either.
    const std::uint64_t oldest = FSequence - FJournalCount;  // the point before the first entry
    if (Sequence < oldest || Sequence > FSequence) {
        changes.Complete = false;
        changes.Rows = SortedRows();
        return changes;
    }
    changes.Changes.reserve(static_cast<std::size_t>(FSequence - Sequence));
    for (std::uint64_t number = Sequence + 1; number <= FSequence; ++number) {
        changes.Changes.push_back(FJournal[(number - 1) % JournalLength]);
    }
    return changes;
}

void TConnectionList::SetChangeListener(std::function<void()> listener) {
    auto shared =
        listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    std::lock_guard lock(FLock);
    FListener = std::move(shared);
}

void TConnectionList::NotifyChanged() noexcept {
    std::shared_ptr<const std::function<void()>> listener;
    {
        std::lock_guard lock(FLock);
        // The copied pointer keeps the function alive if SetChangeListener replaces it meanwhile,
        // so the old listener may still be called once after that.
        listener = FListener;
    }
    if (listener) {
        (*listener)();
    }
}

}  // namespace nodes
