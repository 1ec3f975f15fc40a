#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nodes {

// One row of the connection list: the node in decimal and the caller's address.
struct TConnectionRow {
    std::uint64_t Id = 0;  // the handler's reference to its own row
    std::string Node;
    std::string Address;
};

// The thread-safe model behind the window's connection list. Handlers add and
// delete rows directly and never wait for the window: the change listener is
// called after each change, outside the lock, and the window is expected to
// pass it on to its own thread without blocking (a queued call).
class TConnectionList {
public:
    using TRowId = std::uint64_t;

    TRowId AddRow(int node, const std::string& address);
    // Deletes the row wherever it is now; an unknown id is ignored.
    void DeleteRow(TRowId row);

    // The rows sorted by the "Node #" text, as the list shows them.
    std::vector<TConnectionRow> Rows() const;
    int RowCount() const;

    void SetChangeListener(std::function<void()> listener);

private:
    void NotifyChanged();

    mutable std::mutex FLock;
    std::vector<TConnectionRow> FRows;
    TRowId FNextId = 1;
    std::function<void()> FListener;
};

}  // namespace nodes
