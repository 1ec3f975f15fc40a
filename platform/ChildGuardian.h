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
// process runs. It closes everything it inherited, works in /, keeps no
// terminal, and exits as soon as this process has ended.
class ChildGuardian {
public:
    using Entry = std::atomic<pid_t>;

    // Starts the guardian once (later calls do nothing). The guardian is a
    // fork of this process, so call it before any thread exists. It is not a
    // child of ours (a process between us is reaped at once), so it never
    // shows among our children or becomes our zombie. Throws
    // std::system_error when it cannot be started; nothing is left then.
    static void start();

    // The guardian's pid, or -1 when none was started.
    static pid_t pid() noexcept;

    // A place in the table for one child about to start, or nullptr when no
    // guardian runs. The child itself stores its pid there, once it leads its
    // group and before it lets go of our descriptors, so that even a child
    // started in the moment this process dies is known to the guardian.
    // Throws std::system_error (EAGAIN) when every place is taken.
    static Entry* reserve();

    // Gives the place back. Call it after the child has been killed (or never
    // started) and before it is reaped: until then its number cannot pass to
    // another process group, so the guardian never kills a stranger.
    static void release(Entry* entry) noexcept;

    // A place that was reserved but holds no child yet.
    static constexpr pid_t Reserved = -1;
};

}  // namespace platform
