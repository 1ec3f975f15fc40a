#include "nodes/Terminating.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace nodes {

TTerminatingFlag ApplicationTerminating;

TTerminatingFlag::TTerminatingFlag() : FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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
