#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ChildGuardian.h"
#include "platform/MainThreadWatch.h"
#include "platform/UniqueFd.h"

namespace platform {

// What to start. The stdio descriptors stay owned by the caller; the child gets
// copies as its 0, 1 and 2 (-1 gives it /dev/null), so a console can later hand
// over a terminal here instead.
struct SpawnRequest {
    std::string program;                 // path of the executable, absolute
    std::vector<std::string> arguments;  // argv, argv[0] included
    std::string workingDirectory;        // empty: this process's own
    std::array<int, 3> stdio{-1, -1, -1};
    // Passed to the child under the same numbers; nothing else is inherited.
    std::vector<int> inherited;
    // When set, the child opens this terminal (a pty slave path) as its 0, 1
    // and 2 in place of stdio, and, being a session leader by then, takes it as
    // its controlling terminal. The caller keeps the terminal open meanwhile,
    // so that its name cannot pass to another pty.
    std::string terminal;
    // Passed to the child under another number (ours, the child's; the
    // child's at least 3), for programs that cannot take a high number.
    std::vector<std::pair<int, int>> remapped;
};

// How a reaped child ended: its exit code, or the signal that ended it.
struct ChildExit {
    bool signalled = false;
    int value = 0;  // the exit code, or the signal's number
};

// Why a directory cannot be a child's working directory: the errno of the
// failed check (ENOENT, ENOTDIR, EACCES, ...), or 0 when it can.
int workingDirectoryError(const std::string& directory) noexcept;

// A started child, owned until it has been killed and reaped: the destructor
// does that if terminate() was not called, so no zombie is ever left behind.
class ChildProcess {
public:
    // Starts the child in a session of its own, with an empty signal mask and
    // default handling of every signal, known to the guardian when one runs.
    // Every descriptor of ours that the request does not name is closed in the
    // child, whatever its close-on-exec flag (a library may have opened one
    // without it). Nothing is mapped for the start (see launchChild), so that
    // many threads can start children at once. Throws std::system_error with
    // the failed call's errno when it cannot be started (missing program or
    // working directory, EACCES, ENOEXEC, E2BIG from the exec, EAGAIN when no
    // process can be made, ...); then no child exists.
    // The environment (as childEnvironment makes it) is the child's whole
    // one; null: this process's own.
    static ChildProcess spawn(const SpawnRequest& request,
                              const std::vector<const char*>* environment = nullptr);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { terminate(); }

    pid_t pid() const noexcept { return pid_; }
    // Readable once the child has exited, for a caller's own poll; -1 once reaped.
    int pidfd() const noexcept { return pidfd_.get(); }

    // Waits at most one slice for the child's main thread to end, or until
    // wakeFd (when given) is readable. True once it has ended: the whole
    // process exited (this wakes the wait at once), or the main thread exited
    // while others still run (a watched child is then killed by the watch,
    // which wakes the wait; otherwise that is looked for after the wait). A
    // failed wait counts as an end.
    bool waitForEnd(std::chrono::milliseconds slice, int wakeFd = -1);

    // Hands the look for a main thread that ended while other threads still
    // run to the process's one watch (MainThreadWatch), which kills such a
    // child within its interval. True when it took the child: from then on
    // every end of the child wakes waitForEnd, so a waiter needs no slices.
    // False (and nothing changes) when it cannot. Idempotent.
    bool watchMainThread() noexcept;

    // Readable once the whole process has ended (and so, for a watched
    // child, soon after its main thread has); for a wait that polls other
    // descriptors too. -1 once reaped.
    int endHandle() const noexcept { return pidfd_.get(); }

    // Gives the guardian a copy of the caller's socket that the child serves
    // (see ChildGuardian::Slot::guardStream), held until terminate(); the
    // socket must stay open until then. 0, or the errno of a copy not given.
    int guardStream(int socket) noexcept { return guardianSlot_.guardStream(socket); }

    // Kills the child (whether or not it still runs) and reaps it. Idempotent.
    void terminate() noexcept;

    // How it ended, once terminate() has reaped it: a child that had exited by
    // itself keeps its own status, one that still ran shows SIGKILL.
    const std::optional<ChildExit>& exitStatus() const noexcept { return exit_; }

private:
    ChildProcess(pid_t pid, UniqueFd pidfd, ChildGuardian::Slot guardianSlot) noexcept
        : pid_(pid), pidfd_(std::move(pidfd)), guardianSlot_(std::move(guardianSlot)) {}

    pid_t pid_ = -1;  // -1 once reaped
    UniqueFd pidfd_;
    MainThreadWatch::Ticket watch_;  // given back before the pidfd closes
    ChildGuardian::Slot guardianSlot_;
    std::optional<ChildExit> exit_;
};

}  // namespace platform
