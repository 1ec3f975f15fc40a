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

// Set once by start(), before any thread exists. Neither is ever unmapped or
// closed: the pipe must end only with this process.
Table* table = nullptr;
int pipeWriteEnd = -1;
std::atomic<std::size_t> cursor{0};

[[noreturn]] void guard(int pipeReadEnd, Table& shared) {
    // A session of its own: no terminal's signals and no kill of our process
    // group reach it. Working in / keeps no directory or mount busy.
    ::setsid();
    ::prctl(PR_SET_NAME, "vorn-guardian", 0, 0, 0);
    // It binds no port: the server's capability for that is not its to keep.
    dropBindCapabilityOfThisThread();
    static_cast<void>(::chdir("/"));
    // Nothing but the pipe: whatever our parent gave us is not ours to hold.
    const int kept = ::fcntl(pipeReadEnd, F_DUPFD_CLOEXEC, 3);
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (devNull >= 0 && devNull != fd) {
            ::dup2(devNull, fd);
        }
    }
    if (kept != 3) {
        ::dup3(kept, 3, O_CLOEXEC);
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);

    // Nobody writes: the read ends when the last copy of the write end closes,
    // that is when the server has ended (its children's copies close before they
    // run their program).
    for (;;) {
        char byte;
        const ssize_t got = ::read(3, &byte, 1);
        if (got > 0 || (got < 0 && errno == EINTR)) {
            continue;
        }
        break;
    }
    for (ChildGuardian::Entry& entry : shared.entries) {
        const pid_t group = entry.load();
        if (group > 0) {
            ::kill(-group, SIGKILL);
        }
    }
    ::_exit(0);
}

}  // namespace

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
    PipeEnds ends;
    try {
        ends = openPipe();
    } catch (...) {
        ::munmap(memory, sizeof(Table));
        throw;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        // The guardian gets no write end, and, with us gone, init (or the
        // nearest subreaper) for a parent.
        ends.writeEnd.reset();
        const pid_t guardian = ::fork();
        if (guardian == 0) {
            guard(ends.readEnd.get(), *shared);
        }
        if (guardian < 0) {
            shared->startError.store(errno);
        } else {
            shared->guardian.store(guardian);
        }
        ::_exit(0);
    }
    const int forkError = errno;
    ends.readEnd.reset();
    if (middle > 0) {
        // With SIGCHLD ignored this fails with ECHILD, but only once it has exited.
        retryOnEintr([&] { return ::waitpid(middle, nullptr, 0); });
    }
    if (middle < 0 || shared->guardian.load() <= 0) {
        const int error = middle < 0                       ? forkError
                          : shared->startError.load() != 0 ? shared->startError.load()
                                                           : ECHILD;
        ::munmap(memory, sizeof(Table));
        throwSystemError("fork", error);
    }
    table = shared;
    pipeWriteEnd = ends.writeEnd.release();
}

pid_t ChildGuardian::pid() noexcept {
    return table != nullptr ? table->guardian.load() : -1;
}

ChildGuardian::Entry* ChildGuardian::reserve() {
    if (table == nullptr) {
        return nullptr;
    }
    const std::size_t start = cursor.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < Capacity; ++i) {
        Entry& entry = table->entries[(start + i) % Capacity];
        pid_t expected = 0;
        if (entry.compare_exchange_strong(expected, Reserved)) {
            return &entry;
        }
    }
    throwSystemError("guardian", EAGAIN);
}

void ChildGuardian::release(Entry* entry) noexcept {
    if (entry != nullptr) {
        entry->store(0);
    }
}

}  // namespace platform
