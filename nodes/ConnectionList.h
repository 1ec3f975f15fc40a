#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// One entry of the list's change journal. A deletion names only the row's Id.
struct TConnectionChange {
    bool Added = false;
    TConnectionRow Row;
};

// What changed after a given point of the journal.
struct TConnectionChanges {
    // The point this answer reaches; the next question starts here.
    std::uint64_t Sequence = 0;
    // False when the journal no longer holds every change since the point asked for: Rows
    // then holds all rows as they are now, and Changes is empty.
    bool Complete = true;
    std::vector<TConnectionChange> Changes;  // in the order they were made
    std::vector<TConnectionRow> Rows;
};

// The thread-safe model behind the window's connection list. Handlers add and
// delete rows directly and never wait for the window: the change listener is
// called after each change, outside the lock, and the window is expected to
// pass it on to its own thread without blocking (a queued call). Each change
// also goes into a journal of the last JournalLength changes, from which the
// window takes what changed since it last looked; one that falls further
// behind gets all rows instead.
class TConnectionList {
public:
    using TRowId = std::uint64_t;
    static constexpr std::size_t JournalLength = 8192;

    TRowId AddRow(int node, const std::string& address);
    // Deletes the row wherever it is now; an unknown id is ignored. Allocates
    // nothing (a handler deletes its row while it unwinds, maybe for want of
    // memory), so the listener must allocate nothing either.
    void DeleteRow(TRowId row) noexcept;

    // The rows sorted by the "Node #" text, as the list shows them.
    std::vector<TConnectionRow> Rows() const;
    int RowCount() const;
    // The changes made after Sequence (0: since the list was made).
    TConnectionChanges ChangesSince(std::uint64_t Sequence) const;

    void SetChangeListener(std::function<void()> listener);

    // The order of the list: by the "Node #" text, as the original list sorted its
    // captions ("10" before "2"), and rows of the same node in the order they came.
    static bool ShownBefore(const TConnectionRow& a, const TConnectionRow& b);

private:
    TConnectionChange& NextChange() noexcept;
    void NotifyChanged() noexcept;
    std::vector<TConnectionRow> SortedRows() const;

    mutable std::mutex FLock;
    std::vector<TConnectionRow> FRows;
    TRowId FNextId = 1;
    // A ring of JournalLength changes, made with the first row: change number
    // n is at (n - 1) % JournalLength; the last FJournalCount numbers up to
    // FSequence are held.
    std::vector<TConnectionChange> FJournal;
    std::size_t FJournalCount = 0;
    std::uint64_t FSequence = 0;
    // Shared, so that a handler takes it out of the lock without a copy.
    std::shared_ptr<const std::function<void()>> FListener;
};

}  // namespace nodes
