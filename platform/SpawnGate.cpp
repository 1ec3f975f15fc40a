#include "platform/SpawnGate.h"

#include <algorithm>
#include <thread>

namespace platform {

SpawnGate& SpawnGate::forSpawns() {
    // Measured with 50 callers at once on 15 cores: 4 slots served the most,
    // 1 or 2 too few, 8 and more as few as no gate at all.
    // Never destroyed: a handler that outlives a stop which ran out of time
    // may still pass it while the process exits.
    static SpawnGate& gate = *new SpawnGate(
        std::max(2, (static_cast<int>(std::thread::hardware_concurrency()) + 3) / 4));
    return gate;
}

void SpawnGate::enter() {
    std::unique_lock hold(lock_);
    if (free_ > 0 && queue_.empty()) {
        --free_;
        return;
    }
    Waiter self;
    queue_.push_back(&self);
    self.wake.wait(hold, [&] { return self.admitted; });
}

void SpawnGate::leave() noexcept {
    std::lock_guard hold(lock_);
    if (queue_.empty()) {
        ++free_;
        return;
    }
    // The slot passes straight to the first waiter, so no late arrival overtakes it.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->admitted = true;
    next->wake.notify_one();
}

}  // namespace platform
