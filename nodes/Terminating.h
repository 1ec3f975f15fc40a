#pragma once

#include <atomic>
#include <mutex>

namespace nodes {

// The application's terminating flag and its wake, set and reset together:
// while the flag is set, WakeHandle() is readable, so a wait that polls it
// ends at once when the application begins terminating, however long its
// slice. Set on the window's thread when the main window closes; read by
// every BBS wait.
class TTerminatingFlag {
public:
    TTerminatingFlag();
    TTerminatingFlag(const TTerminatingFlag&) = delete;
    TTerminatingFlag& operator=(const TTerminatingFlag&) = delete;

    bool load() const noexcept { return FSet.load(); }
    void store(bool Value) noexcept;
    TTerminatingFlag& operator=(bool Value) noexcept {
        store(Value);
        return *this;
    }

    // A descriptor that polls readable while the flag is set; -1 when none
    // could be made, and then waits notice the flag only at their slice's end.
    int WakeHandle() const noexcept { return FWake; }

private:
    std::atomic<bool> FSet{false};
    const int FWake;     // an eventfd, made with the flag and never closed
    std::mutex FChange;  // a set and a reset never interleave between flag and wake
};

extern TTerminatingFlag ApplicationTerminating;

}  // namespace nodes
