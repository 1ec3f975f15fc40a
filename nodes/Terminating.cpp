#include "nodes/Terminating.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace nodes {

TTerminatingFlag ApplicationTerminating;

namespace {

// Made before main: a program started with 0, 1 or 2 closed must find them
// still closed, so that its start-up puts /dev/null there and not a stranger.
int MakeWake() {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0 || wake > 2) {
        return wake;
    }
    const int above = ::fcntl(wake, F_DUPFD_CLOEXEC, 3);
    ::close(wake);
    return above;
}

}  // namespace

TTerminatingFlag::TTerminatingFlag() : FWake(MakeWake()) {}

void TTerminatingFlag::store(bool Value) noexcept {
    std::lock_guard change(FChange);
    const int wake = FWake;
    if (Value == FSet.load()) {
        return;
    }
    if (Value) {
        // Set before the wake, so that whoever the wake reaches reads it set.
        FSet.store(true);
        if (wake >= 0) {
            const std::uint64_t one = 1;
            static_cast<void>(::write(wake, &one, sizeof one));
        }
        return;
    }
    if (wake >= 0) {
        std::uint64_t count = 0;
        static_cast<void>(::read(wake, &count, sizeof count));
    }
    FSet.store(false);
}

}  // namespace nodes
