#include "platform/ChildGuardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "platform/Capabilities.h"
#include "platform/Pipe.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

// Every node's BBS and its console at the largest node count, twice over.
constexpr std::size_t Capacity = 4096;

struct Table {
    std::atomic<pid_t> guardian{-1};
    std::atomic<int> startError{0};
    ChildGuardian::Entry entries[Capacity];
};

// The table is set once by start(), before any thread exists, and never
// unmapped. The pipe's write end and the guardian's pidfd change only with a
// restart; the write end must close only with this process or its guardian.
Table* table = nullptr;
int pipeWriteEnd = -1;
int guardianPidfd = -1;
std::atomic<std::size_t> cursor{0};

// The code that runs after a fork makes only system calls, through syscall()
// (no libc state, and no sanitizer's interceptor, whose locks another thread
// of ours may have held at the fork), and reads and writes the table without
// a sanitizer's hooks.
#if defined(__SANITIZE_THREAD__)
#define VORN_AFTER_FORK [[gnu::no_sanitize_thread, gnu::noinline]]
#else
#define VORN_AFTER_FORK [[gnu::noinline]]
#endif

VORN_AFTER_FORK void storeAfterFork(std::atomic<pid_t>& place, pid_t value) {
    __atomic_store_n(reinterpret_cast<pid_t*>(&place), value, __ATOMIC_SEQ_CST);
}

VORN_AFTER_FORK [[noreturn]] void guard(int pipeReadEnd, Table& shared) {
    // A session of its own: no terminal's signals and no kill of our process
    // group reach it. Working in / keeps no directory or mount busy.
    ::syscall(SYS_setsid);
    ::syscall(SYS_prctl, PR_SET_NAME, "vorn-guardian", 0, 0, 0);
    // It binds no port: the server's capability for that is not its to keep.
    dropBindCapabilityOfThisThread();
    ::syscall(SYS_chdir, "/");
    // Nothing but the pipe: whatever our parent gave us is not ours to hold.
    const long kept = ::syscall(SYS_fcntl, pipeReadEnd, F_DUPFD_CLOEXEC, 3);
    const long devNull = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC);
    for (long fd = 0; fd < 3; ++fd) {
        if (devNull >= 0 && devNull != fd) {
            ::syscall(SYS_dup3, devNull, fd, 0);
        }
    }
    if (kept != 3) {
        ::syscall(SYS_dup3, kept, 3, O_CLOEXEC);
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);

    // Nobody writes: the read ends when the last copy of the write end closes,
    // that is when the server has ended (its children's copies close before they
    // run their program).
    for (;;) {
        char byte;
        const long got = ::syscall(SYS_read, 3, &byte, 1);
        if (got > 0 || (got < 0 && errno == EINTR)) {
            continue;
        }
        break;
    }
    for (ChildGuardian::Entry& entry : shared.entries) {
        const pid_t group = __atomic_load_n(reinterpret_cast<pid_t*>(&entry), __ATOMIC_SEQ_CST);
        if (group > 0) {
            ::syscall(SYS_kill, -group, SIGKILL);
        }
    }
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

// The middle process: forks the guardian, says its pid (or why not) in the
// table, and exits, so that the guardian is no child of the server.
VORN_AFTER_FORK [[noreturn]] void startFromTheMiddle(const int ends[2], Table& shared) {
    // The guardian gets no write end, and, with us gone, init (or the
    // nearest subreaper) for a parent.
    ::syscall(SYS_close, ends[1]);
    const pid_t guardian = ::_Fork();
    if (guardian == 0) {
        guard(ends[0], shared);
    }
    if (guardian < 0) {
        storeAfterFork(shared.startError, errno);
    } else {
        storeAfterFork(shared.guardian, guardian);
    }
    ::syscall(SYS_exit_group, 0);
    __builtin_unreachable();
}

struct Started {
    int pipeWriteEnd;
    int pidfd;
};

// Forks a guardian over the table, through a middle process that exits at
// once. The server may have threads by now: after each _Fork (which runs no
// fork handlers) only async-signal-safe calls run, and nothing is allocated.
Started startGuardian(Table& shared) {
    shared.guardian.store(-1);
    shared.startError.store(0);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwSystemError("pipe2");
    }
    const pid_t middle = ::_Fork();
    if (middle == 0) {
        startFromTheMiddle(ends, shared);
    }
    const int forkError = errno;
    ::close(ends[0]);
    if (middle > 0) {
        // With SIGCHLD ignored this fails with ECHILD, but only once it has exited.
        retryOnEintr([&] { return ::waitpid(middle, nullptr, 0); });
    }
    const pid_t guardian = shared.guardian.load();
    // Not our child, but its number cannot pass on before it reads the pipe's end.
    const int pidfd = guardian > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, guardian, 0)) : -1;
    if (middle < 0 || guardian <= 0 || pidfd < 0) {
        const int error = middle < 0                      ? forkError
                          : guardian > 0                  ? errno
                          : shared.startError.load() != 0 ? shared.startError.load()
                                                          : ECHILD;
        ::close(ends[1]);  // a guardian that started ends with it
        throwSystemError(middle < 0 || guardian <= 0 ? "fork" : "pidfd_open", error);
    }
    return {ends[1], pidfd};
}

}  // namespace

ChildGuardian::Slot& ChildGuardian::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        entry_ = other.entry_;
        other.entry_ = nullptr;
    }
    return *this;
}

void ChildGuardian::Slot::release() noexcept {
    if (entry_ != nullptr) {
        entry_->store(0);
        entry_ = nullptr;
    }
}

void ChildGuardian::start() {
    if (table != nullptr) {
        return;
    }
    void* memory =
        ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throwSystemError("mmap");
    }
    Table* shared = new (memory) Table();
    try {
        const Started started = startGuardian(*shared);
        pipeWriteEnd = started.pipeWriteEnd;
        guardianPidfd = started.pidfd;
    } catch (...) {
        ::munmap(memory, sizeof(Table));
        throw;
    }
    table = shared;
}

void ChildGuardian::restart() {
    if (table == nullptr) {
        return;
    }
    // The old write end goes only once the new guardian holds the table, so
    // that some guardian always waits while children run.
    const Started started = startGuardian(*table);
    ::close(pipeWriteEnd);
    ::close(guardianPidfd);
    pipeWriteEnd = started.pipeWriteEnd;
    guardianPidfd = started.pidfd;
}

pid_t ChildGuardian::pid() noexcept {
    return table != nullptr ? table->guardian.load() : -1;
}

int ChildGuardian::endNotice() noexcept {
    return guardianPidfd;
}

ChildGuardian::Slot ChildGuardian::reserve() {
    if (table == nullptr) {
        return Slot();
    }
    const std::size_t start = cursor.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < Capacity; ++i) {
        Entry& entry = table->entries[(start + i) % Capacity];
        pid_t expected = 0;
        if (entry.compare_exchange_strong(expected, Reserved)) {
            return Slot(&entry);
        }
    }
    throwSystemError("guardian", EAGAIN);
}

}  // namespace platform
