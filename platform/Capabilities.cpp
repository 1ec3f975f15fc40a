#include "platform/Capabilities.h"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr std::uint32_t BindBit = 1U << CAP_NET_BIND_SERVICE;

std::atomic<int> dropsDone{0};

// Runs in whatever the thread was doing, so it leaves that errno as it was.
void dropInHandler(int) {
    const int error = errno;
    dropBindCapabilityOfThisThread();
    dropsDone.fetch_add(1);
    errno = error;
}

// Installed once and never taken away: a signal sent to a thread that had it
// blocked comes late, and its default action would end the process.
int dropSignal() {
    static const int signal = [] {
        const int chosen = SIGRTMIN + 4;
        struct sigaction action {};
        action.sa_handler = dropInHandler;
        action.sa_flags = SA_RESTART;
        sigfillset(&action.sa_mask);
        ::sigaction(chosen, &action, nullptr);
        return chosen;
    }();
    return signal;
}

std::vector<pid_t> threadsOfThisProcess() {
    std::vector<pid_t> threads;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return threads;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
            threads.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    ::closedir(tasks);
    return threads;
}

// Whether the thread has the capability in any of its four sets; a thread
// that has ended holds nothing.
bool holdsBindCapability(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);) {
        for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
            if (line.rfind(set, 0) == 0 &&
                (std::strtoull(line.c_str() + 7, nullptr, 16) & BindBit) != 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void dropBindCapabilityOfThisThread() noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
        data[0].effective &= ~BindBit;
        data[0].permitted &= ~BindBit;
        data[0].inheritable &= ~BindBit;
        ::syscall(SYS_capset, &header, data);
    }
    // Lowering the permitted or inheritable set lowers the ambient one with it;
    // said once more for a kernel that would keep it.
    ::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_NET_BIND_SERVICE, 0, 0);
}

BindCapabilityDrop dropBindCapability() {
    BindCapabilityDrop drop;
    if (::geteuid() == 0) {
        return drop;
    }
    const pid_t process = ::getpid();
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::set<pid_t> asked;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Again until no thread holds it: a thread that has not dropped it yet may
    // meanwhile have started another, which holds it too.
    for (;;) {
        std::vector<pid_t> holders;
        for (const pid_t thread : threadsOfThisProcess()) {
            if (holdsBindCapability(thread)) {
                holders.push_back(thread);
            }
        }
        if (holders.empty()) {
            drop.complete = true;
            break;
        }
        drop.held = true;
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        for (const pid_t thread : holders) {
            if (!asked.insert(thread).second) {
                continue;
            }
            if (thread == self) {
                dropBindCapabilityOfThisThread();
                dropsDone.fetch_add(1);
            } else {
                ::syscall(SYS_tgkill, process, thread, dropSignal());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drop.threads = dropsDone.exchange(0);
    return drop;
}

}  // namespace platform
