#include "platform/ChildGuardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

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

// The server's end of the channel that carries callers' sockets to the
// guardian, and each place's socket given to it (its number plus one, 0 for
// none), for a new guardian after a restart. Senders share the lock, each on
// its own place; a restart takes it alone to swap the channel and send again.
std::shared_mutex channelLock;
int channelEnd = -1;
int guardedSockets[Capacity] = {};

// What passes on the channel: a place, and whether the socket that comes with
// it is to be kept (it replaces the place's copy) or the place's copy closed.
struct CopyMessage {
    std::uint32_t place;
    std::uint32_t keep;
};

constexpr int ChannelBytes = 4 << 20;

// The guardian's own copies, by place (touched only after its fork).
int heldCopies[Capacity];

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

// Takes one message from the channel, without waiting. False when there is
// none now (or the channel has ended).
VORN_AFTER_FORK bool takeCopyMessage(int channel) {
    CopyMessage message{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec part{&message, sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const long got = ::syscall(SYS_recvmsg, channel, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got <= 0) {
        return got < 0 && errno == EINTR;
    }
    int copy = -1;
    // A copy beyond our descriptor limit is dropped by the kernel (MSG_CTRUNC).
    if (header.msg_controllen >= CMSG_LEN(sizeof(int))) {
        const cmsghdr* fds = CMSG_FIRSTHDR(&header);
        if (fds != nullptr && fds->cmsg_level == SOL_SOCKET && fds->cmsg_type == SCM_RIGHTS) {
            __builtin_memcpy(&copy, CMSG_DATA(fds), sizeof(int));
        }
    }
    if (got != sizeof message || message.place >= Capacity) {
        if (copy >= 0) {
            ::syscall(SYS_close, copy);
        }
        return true;
    }
    int& held = heldCopies[message.place];
    if (held >= 0) {
        ::syscall(SYS_close, held);
        held = -1;
    }
    if (message.keep != 0) {
        held = copy;
    } else if (copy >= 0) {
        ::syscall(SYS_close, copy);
    }
    return true;
}

VORN_AFTER_FORK [[noreturn]] void guard(int pipeReadEnd, int channel, Table& shared) {
    // A session of its own: no terminal's signals and no kill of our process
    // group reach it. Working in / keeps no directory or mount busy.
    ::syscall(SYS_setsid);
    ::syscall(SYS_prctl, PR_SET_NAME, "vorn-guardian", 0, 0, 0);
    // It binds no port: the server's capability for that is not its to keep.
    dropBindCapabilityOfThisThread();
    ::syscall(SYS_chdir, "/");
    // A copy of every caller's socket: as many descriptors as the server may have.
    rlimit files{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &files) == 0 &&
        files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &files, nullptr);
    }
    // Nothing but the pipe and the channel: whatever our parent gave us is not
    // ours to hold.
    const long kept = ::syscall(SYS_fcntl, pipeReadEnd, F_DUPFD_CLOEXEC, 3);
    const long keptChannel = ::syscall(SYS_fcntl, channel, F_DUPFD_CLOEXEC, 3);
    const long devNull = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC);
    for (long fd = 0; fd < 3; ++fd) {
        if (devNull >= 0 && devNull != fd) {
            ::syscall(SYS_dup3, devNull, fd, 0);
        }
    }
    // Both are at 3 or above and apart, and 3 is taken by neither unless kept is there.
    if (kept != 3) {
        ::syscall(SYS_dup3, kept, 3, O_CLOEXEC);
    }
    if (keptChannel != 4) {
        ::syscall(SYS_dup3, keptChannel, 4, O_CLOEXEC);
    }
    ::syscall(SYS_close_range, 5U, ~0U, 0U);
    for (int& held : heldCopies) {
        held = -1;
    }

    // Nobody writes to the pipe: it ends when the last copy of the write end
    // closes, that is when the server has ended (its children's copies close
    // before they run their program). Meanwhile the channel brings copies.
    int channelToPoll = 4;  // -1 once it has ended
    for (;;) {
        pollfd waits[2] = {{3, POLLIN, 0}, {channelToPoll, POLLIN, 0}};
        const long ready = ::syscall(SYS_ppoll, waits, 2, nullptr, nullptr, 0);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            while (takeCopyMessage(4)) {
            }
        } else if (waits[1].revents != 0) {
            channelToPoll = -1;
        }
        if (waits[0].revents != 0) {
            char byte;
            const long got = ::syscall(SYS_read, 3, &byte, 1);
            if (got > 0 || (got < 0 && errno == EINTR)) {
                continue;
            }
            break;
        }
    }
    // What the server sent before it ended still counts.
    while (takeCopyMessage(4)) {
    }
    // Each caller sees the end of its stream, as the server's close would
    // show it, whoever else still holds the socket.
    for (const int held : heldCopies) {
        if (held >= 0) {
            ::syscall(SYS_shutdown, held, SHUT_RDWR);
        }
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
VORN_AFTER_FORK [[noreturn]] void startFromTheMiddle(const int ends[2], const int channel[2],
                                                     Table& shared) {
    // The guardian gets no write end and not the server's end of the channel,
    // and, with us gone, init (or the nearest subreaper) for a parent.
    ::syscall(SYS_close, ends[1]);
    ::syscall(SYS_close, channel[0]);
    const pid_t guardian = ::_Fork();
    if (guardian == 0) {
        guard(ends[0], channel[1], shared);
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
    int channelEnd;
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
    // Datagrams keep each message whole with many senders and no lock of
    // ours; the server's end never waits.
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throwSystemError("socketpair", error);
    }
    const pid_t middle = ::_Fork();
    if (middle == 0) {
        startFromTheMiddle(ends, channel, shared);
    }
    const int forkError = errno;
    ::close(ends[0]);
    ::close(channel[1]);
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
        ::close(channel[0]);
        throwSystemError(middle < 0 || guardian <= 0 ? "fork" : "pidfd_open", error);
    }
    ::fcntl(channel[0], F_SETFL, O_NONBLOCK);
    // Room for a burst of starts and ends: a few thousand messages, as far as
    // the system's limit lets (beyond it only with CAP_NET_ADMIN).
    const int room = ChannelBytes;
    if (::setsockopt(channel[0], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
        ::setsockopt(channel[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    return {ends[1], pidfd, channel[0]};
}

// Sends one message, with the socket when keep is set; 0 or the errno.
// With waitMs, a full channel is waited for that long, once.
int sendCopyMessage(int channel, std::size_t place, int socket, int waitMs = 0) noexcept {
    CopyMessage message{static_cast<std::uint32_t>(place), socket >= 0 ? 1U : 0U};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{&message, sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    if (socket >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* fds = CMSG_FIRSTHDR(&header);
        fds->cmsg_level = SOL_SOCKET;
        fds->cmsg_type = SCM_RIGHTS;
        fds->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(fds), &socket, sizeof(int));
    }
    for (;;) {
        if (::sendmsg(channel, &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        pollfd room{channel, POLLOUT, 0};
        if (error != EAGAIN || waitMs <= 0 || ::poll(&room, 1, waitMs) <= 0) {
            return error;
        }
        waitMs = 0;
    }
}

std::size_t placeOf(const ChildGuardian::Entry* entry) noexcept {
    return static_cast<std::size_t>(entry - table->entries);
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

int ChildGuardian::Slot::guardStream(int socket) noexcept {
    if (entry_ == nullptr || socket < 0) {
        return 0;
    }
    const std::size_t place = placeOf(entry_);
    std::shared_lock hold(channelLock);
    if (channelEnd < 0) {
        return 0;
    }
    const int error = sendCopyMessage(channelEnd, place, socket);
    if (error == 0) {
        guardedSockets[place] = socket + 1;
    }
    return error;
}

void ChildGuardian::Slot::release() noexcept {
    if (entry_ != nullptr) {
        const std::size_t place = placeOf(entry_);
        {
            std::shared_lock hold(channelLock);
            if (guardedSockets[place] != 0) {
                guardedSockets[place] = 0;
                // Not sent when the channel is full: the copy then waits for
                // the place's next socket, and the server shuts this socket
                // down at its own close anyway.
                if (channelEnd >= 0) {
                    sendCopyMessage(channelEnd, place, -1);
                }
            }
        }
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
        channelEnd = started.channelEnd;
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
    {
        // The new guardian gets a copy of every socket the last one held; a
        // short wait for room here holds up only the starts and ends of calls.
        std::unique_lock hold(channelLock);
        ::close(channelEnd);
        channelEnd = started.channelEnd;
        for (std::size_t place = 0; place < Capacity; ++place) {
            if (guardedSockets[place] != 0 &&
                sendCopyMessage(channelEnd, place, guardedSockets[place] - 1, 1000) != 0) {
                guardedSockets[place] = 0;
            }
        }
    }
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
