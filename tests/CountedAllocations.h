#pragma once

// Replaces the global operator new of the test program that includes this
// header (in one file only), so that a test can count what a call allocates
// on its own thread.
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

}  // namespace testing_support

[[gnu::noinline]] void* operator new(std::size_t size) {
    if (testing_support::countingAllocations) {
        ++testing_support::allocationsCounted;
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
