#pragma once

// Replaces the global operator new of the test program that includes this
// header (in one file only), so that a test can count what a call allocates
// on its own thread, or make every allocation fail.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace testing_support {

inline thread_local long allocationsCounted = 0;
inline thread_local bool countingAllocations = false;

// Counts this thread's allocations while it lives.
class AllocationCount {
public:
    AllocationCount() {
        allocationsCounted = 0;
        countingAllocations = true;
    }
    ~AllocationCount() { countingAllocations = false; }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    long made() const { return allocationsCounted; }
};

inline std::atomic<bool> allocationsFail{false};
inline std::atomic<long> allocationsRefused{0};

// While it lives, every allocation on every thread fails with std::bad_alloc,
// as an address-space limit can make it; counts the allocations refused.
class AllocationFailure {
public:
    AllocationFailure() {
        allocationsRefused = 0;
        allocationsFail = true;
    }
    ~AllocationFailure() { allocationsFail = false; }
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    long refused() const { return allocationsRefused.load(); }
};

}  // namespace testing_support

[[gnu::noinline]] void* operator new(std::size_t size) {
    if (testing_support::countingAllocations) {
        ++testing_support::allocationsCounted;
    }
    if (testing_support::allocationsFail.load(std::memory_order_relaxed)) {
        ++testing_support::allocationsRefused;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* memory) noexcept {
    std::free(memory);
}

[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
