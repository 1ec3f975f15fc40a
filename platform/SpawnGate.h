#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform {

// Bounds how many threads of this process start a child at the same moment,
// first come first served. Dozens of parallel posix_spawn calls in one process
// serve fewer callers than a few: they contend for the address space's lock,
// and every clone, unmap and exec sends TLB shootdowns to every core that runs
// one of our threads.
class SpawnGate {
public:
    explicit SpawnGate(int slots) : free_(slots > 0 ? slots : 1) {}
    SpawnGate(const SpawnGate&) = delete;
    SpawnGate& operator=(const SpawnGate&) = delete;

    // The gate that every ChildProcess::spawn passes: a quarter of the cores.
    static SpawnGate& forSpawns();

    class Pass {
    public:
        explicit Pass(SpawnGate& gate) : gate_(gate) { gate_.enter(); }
        ~Pass() { gate_.leave(); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        SpawnGate& gate_;
    };

private:
    struct Waiter {
        std::condition_variable wake;
        bool admitted = false;
    };

    void enter();
    void leave() noexcept;

    std::mutex lock_;
    std::deque<Waiter*> queue_;  // in order of arrival; a leave admits the first
    int free_;
};

}  // namespace platform
