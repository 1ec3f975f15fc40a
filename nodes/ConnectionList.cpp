#include "nodes/ConnectionList.h"

#include <algorithm>

namespace nodes {

TConnectionList::TRowId TConnectionList::AddRow(int node, const std::string& address) {
    TRowId id;
    {
        std::lock_guard lock(FLock);
        id = FNextId++;
        FRows.push_back(TConnectionRow{id, std::to_string(node), address});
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
    }
    NotifyChanged();
}

std::vector<TConnectionRow> TConnectionList::Rows() const {
    std::vector<TConnectionRow> rows;
    {
        std::lock_guard lock(FLock);
        rows = FRows;
    }
    // Text order, as the original list sorted its captions: "10" before "2".
    std::stable_sort(
        rows.begin(), rows.end(),
        [](const TConnectionRow& a, const TConnectionRow& b) { return a.Node < b.Node; });
    return rows;
}

int TConnectionList::RowCount() const {
    std::lock_guard lock(FLock);
    return static_cast<int>(FRows.size());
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
