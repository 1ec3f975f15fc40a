// Started by the tests with a capability to bind low ports: threads that wait
// in different ways (a poll, a condition variable, a sleep, and one with every
// signal blocked for a while), then the drop, then what /proc says of each
// thread. Prints "held=H complete=C threads=T holders=N".
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Capabilities.h"

namespace {

// Ends all four workers. Three look at it again every 20 to 50 ms, while the condition variable's
// waiter looks only when woken.
std::atomic<bool> stop{false};
std::atomic<int> waiting{0};

// True if any capability set in this status file has bit 10, CAP_NET_BIND_SERVICE. A file that
// can't be opened gives no lines, and so false.
bool holds(const std::string& status) {
    std::ifstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        // In "CapEff:" the colon is at index 6, so the hex digits are read from index 7, past the
        // tab; a mask of 0000000000000400 has bit 10 set. CapBnd is left out because it only
        // limits what may be gained.
        if (line.rfind("Cap", 0) == 0 && line.find(':') == 6 && line.rfind("CapBnd", 0) != 0 &&
            (std::strtoull(line.c_str() + 7, nullptr, 16) & (1ULL << 10)) != 0) {
            return true;
        }
    }
    return false;
}

int holders() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            count += holds(std::string("/proc/self/task/") + entry->d_name + "/status") ? 1 : 0;
        }
    }
    ::closedir(tasks);
    return count;
}

}  // namespace

int main() {
    int ends[2];
    if (::pipe(ends) != 0) {
        return 2;
    }
    std::mutex lock;
    std::condition_variable woken;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        ++waiting;
        pollfd wanted{ends[0], POLLIN, 0};
        while (!stop) {
            ::poll(&wanted, 1, 50);
        }
    });
    threads.emplace_back([&] {
        std::unique_lock held(lock);
        ++waiting;
        woken.wait(held, [] { return stop.load(); });
    });
    threads.emplace_back([] {
        ++waiting;
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    threads.emplace_back([] {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        // Counted only once its signals are blocked, so the drop meets a thread that can't take a
        // signal yet.
        ++waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Without this wait the drop could run before some threads had reached their state.
    while (waiting.load() < static_cast<int>(threads.size())) {
        std::this_thread::yield();
    }
    const platform::BindCapabilityDrop drop = platform::dropBindCapability();
    // The threads are counted before stop is set, while all still have their entries in /proc.
    std::printf("held=%d complete=%d threads=%d holders=%d\n", drop.held ? 1 : 0,
                drop.complete ? 1 : 0, drop.threads, holders());
    {
        // Without the lock, stop could change between the waiter's test and its sleep; the notify
        // would be lost and join would hang.
        const std::lock_guard held(lock);
        stop = true;
    }
    woken.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}
