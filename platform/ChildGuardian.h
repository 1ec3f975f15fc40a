#pragma once

#include <sys/types.h>

#include <atomic>

namespace platform {

// A small process of its own that ends the process group of every child still
// running when this process ends without ending them itself: killed with
// SIGKILL, crashed, or gone while a stop was still waiting. Each child leads a
// process group (it starts its own session), and enters that group into a
// table which both processes map; the guardian only waits for the end of a
// pipe whose write end this process alone holds, and costs nothing while this
// process runs. Callers' sockets given to it come through a channel of their
// own, and are shut down at that end before the groups are killed. It closes everything it
// inherited, works in /, keeps no terminal, and exits as soon as this process has ended.
class ChildGuardian {
public:
    using Entry = std::atomic<pid_t>;

    // One place in the table, owned: given back when the owner goes or calls
    // release(), whichever comes first.
    class Slot {
    public:
        Slot() noexcept = default;
        Slot(Slot&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

        // Where the child stores its pid; nullptr when no guardian runs.
        Entry* entry() const noexcept { return entry_; }

        // Gives the guardian a copy of the child's caller's socket, which it
        // shuts down if this process ends while the place is held, so that the
        // caller sees the end of its stream even when a process of the child's
        // left its group. The socket must stay open until release(); the copy
        // goes back to the guardian's close then. Never waits: returns 0, or
        // the errno of a copy not given (EAGAIN: the guardian's channel is
        // full), and 0 with nothing done when no guardian runs.
        int guardStream(int socket) noexcept;

        // Gives the place back now. Call it after the child has been killed
        // (or never started) and before it is reaped: until then its number
        // cannot pass to another process group, so the guardian never kills a
        // stranger.
        void release() noexcept;

    private:
        friend class ChildGuardian;
        explicit Slot(Entry* entry) noexcept : entry_(entry) {}

        Entry* entry_ = nullptr;
    };

    // Starts the guardian once (later calls do nothing). Call it before any
    // thread exists, so that the table is known to every child. The guardian
    // is not a child of ours (a process between us is reaped at once), so it
    // never shows among our children or becomes our zombie. Throws
    // std::system_error when it cannot be started; nothing is left then.
    static void start();

    // Starts a new guardian over the same table once the last one has ended
    // (killed by someone): it guards every child that still runs and every
    // one started later, and gets a copy of every socket given with
    // guardStream() whose place is still held. Safe in a process with threads: after its forks only
    // async-signal-safe calls run. Call it from one thread at a time. Throws
    // std::system_error when it cannot be started; then none guards.
    static void restart();

    // The guardian's pid, or -1 when none was started.
    static pid_t pid() noexcept;

    // A descriptor that becomes readable once the guardian has ended (its
    // pidfd), or -1. It changes with each restart().
    static int endNotice() noexcept;

    // A place in the table for one child about to start, empty when no
    // guardian was started. The child itself stores its pid there, once it
    // leads its group and before it lets go of our descriptors, so that even a
    // child started in the moment this process dies is known to the guardian.
    // Throws std::system_error (EAGAIN) when every place is taken.
    static Slot reserve();

    // A place that was reserved but holds no child yet.
    static constexpr pid_t Reserved = -1;
};

}  // namespace platform
