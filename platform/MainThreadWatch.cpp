#include "platform/MainThreadWatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

struct MainThreadWatch::Entry {
    std::mutex lock;
    int pidfd = -1;  // -1 once the ticket has gone; guarded by lock
    pid_t pid = -1;
    UniqueFd tasks;         // /proc/PID/task
    UniqueFd statm;         // /proc/PID/statm, opened once the child has a second thread
    std::size_t place = 0;  // its index in the watch's list; guarded by the watch's lock
};

namespace {

std::atomic<bool> enabled{true};

// A process's main thread can end before the others only where there are
// others: /proc/PID/task counts them in its links (two, and one per thread,
// an ended main thread among them until the whole process has ended), which a
// stat tells in half a microsecond. Only then is the main thread's memory
// looked at: "0 0 0 0 0 0 0" in statm once it has exited.
bool mainThreadHasEnded(MainThreadWatch::Entry& entry) noexcept {
    struct stat tasks {};
    if (::fstat(entry.tasks.get(), &tasks) != 0 || tasks.st_nlink <= 3) {
        return false;
    }
    if (!entry.statm.valid()) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(entry.pid));
        entry.statm.reset(::open(path, O_RDONLY | O_CLOEXEC));
    }
    char text[64];
    const ssize_t length = ::pread(entry.statm.get(), text, sizeof text, 0);
    return length > 0 && text[0] == '0' && (length == 1 || text[1] == ' ');
}

class Watch {
public:
    // Never destroyed: children may be waited for until the process ends.
    static Watch& instance() {
        static Watch* const watch = new Watch;
        return *watch;
    }

    bool add(const std::shared_ptr<MainThreadWatch::Entry>& entry) {
        std::lock_guard guard(lock_);
        if (!started_ && !start()) {
            return false;
        }
        entry->place = entries_.size();
        entries_.push_back(entry);
        return true;
    }

    void remove(MainThreadWatch::Entry& entry) noexcept {
        {
            std::lock_guard guard(lock_);
            const std::size_t place = entry.place;
            if (place < entries_.size() && entries_[place].get() == &entry) {
                entries_[place] = std::move(entries_.back());
                entries_[place]->place = place;
                entries_.pop_back();
            }
        }
        // Taken once a look in progress has finished with it.
        std::lock_guard guard(entry.lock);
        entry.pidfd = -1;
    }

private:
    bool start() {
        pthread_attr_t attributes;
        if (::pthread_attr_init(&attributes) != 0) {
            return false;
        }
        ::pthread_attr_setstacksize(&attributes, 64 * 1024);
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // It takes no signal meant for the server's other threads.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_t id;
        const int result = ::pthread_create(&id, &attributes, &Watch::run, this);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::pthread_attr_destroy(&attributes);
        started_ = result == 0;
        return started_;
    }

    static void* run(void* self) {
        ::pthread_setname_np(::pthread_self(), "thread-watch");
        static_cast<Watch*>(self)->loop();
        return nullptr;
    }

    // Ends with the last watched child, so that an idle server keeps no
    // thread for it; the next child to watch starts another.
    void loop() {
        std::vector<std::shared_ptr<MainThreadWatch::Entry>> round;
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (entries_.empty()) {
                    started_ = false;
                    return;
                }
            }
            ::usleep(static_cast<useconds_t>(
                std::chrono::microseconds(MainThreadWatch::Interval).count()));
            {
                // A copy, so that starts and ends never wait for a whole round.
                std::lock_guard guard(lock_);
                try {
                    round = entries_;
                } catch (const std::bad_alloc&) {
                    // No memory for a longer copy (an address-space limit):
                    // this round looks under the lock, which only holds up
                    // the starts and ends for the while.
                    lookAt(entries_);
                    continue;
                }
            }
            lookAt(round);
            round.clear();
        }
    }

    static void lookAt(
        const std::vector<std::shared_ptr<MainThreadWatch::Entry>>& entries) noexcept {
        for (const auto& entry : entries) {
            std::lock_guard guard(entry->lock);
            if (entry->pidfd >= 0 && mainThreadHasEnded(*entry)) {
                ::syscall(SYS_pidfd_send_signal, entry->pidfd, SIGKILL, nullptr, 0);
            }
        }
    }

    std::mutex lock_;
    std::vector<std::shared_ptr<MainThreadWatch::Entry>> entries_;
    bool started_ = false;
};

}  // namespace

MainThreadWatch::Ticket& MainThreadWatch::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void MainThreadWatch::Ticket::reset() noexcept {
    if (entry_) {
        Watch::instance().remove(*entry_);
        entry_.reset();
    }
}

MainThreadWatch::Ticket MainThreadWatch::watch(pid_t pid, int pidfd) noexcept {
    if (!enabled.load(std::memory_order_relaxed) || pidfd < 0) {
        return {};
    }
    try {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
        UniqueFd tasks(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!tasks.valid()) {
            return {};
        }
        auto entry = std::make_shared<Entry>();
        entry->pidfd = pidfd;
        entry->pid = pid;
        entry->tasks = std::move(tasks);
        if (!Watch::instance().add(entry)) {
            return {};
        }
        return Ticket(std::move(entry));
    } catch (...) {
        return {};  // out of memory: the waiter looks for itself
    }
}

void MainThreadWatch::setEnabled(bool on) noexcept {
    enabled.store(on, std::memory_order_relaxed);
}

}  // namespace platform
