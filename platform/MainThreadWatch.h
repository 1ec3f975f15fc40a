#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>

namespace platform {

// Whether a child's main thread has ended while other threads still run is
// something no pidfd tells: a pidfd, even one of that thread (PIDFD_THREAD),
// becomes readable only once the whole thread group has ended. One thread for
// the whole process looks for it every Interval for every watched child (a
// stat of /proc/PID/task, about half a microsecond, tells whether it has a
// second thread; only then is /proc/PID/statm read, all zeros once the main
// thread has let go of the memory), and kills such a child through its pidfd,
// so that the wait on that pidfd wakes. A waiter of a watched child therefore
// sleeps until the child's end, whichever end it is, instead of looking
// itself after each slice.
class MainThreadWatch {
public:
    static constexpr std::chrono::milliseconds Interval{100};

    struct Entry;

    // The watch over one child, until it is reset or destroyed; after that the
    // watch never touches the child's pidfd again.
    class Ticket {
    public:
        Ticket() noexcept = default;
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { reset(); }

        bool watched() const noexcept { return entry_ != nullptr; }
        void reset() noexcept;

    private:
        friend class MainThreadWatch;
        explicit Ticket(std::shared_ptr<Entry> entry) noexcept : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

    // Watches a child of ours that has not been reaped (so its pid is its
    // own), whose pidfd stays open while the ticket lasts. An empty ticket
    // when it cannot be watched (no /proc, no descriptor, no memory, no
    // thread, or the watch is off): the waiter then looks for itself.
    static Ticket watch(pid_t pid, int pidfd) noexcept;

    // On by default; off, no child is watched, as where /proc is missing
    // (tests take that road with it).
    static void setEnabled(bool enabled) noexcept;
};

}  // namespace platform
