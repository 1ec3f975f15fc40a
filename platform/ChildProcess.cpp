#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/ChildLaunch.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

// Checked here as well as by the spawn, so that the usual mistake is plain.
void checkWorkingDirectory(const std::string& directory) {
    if (const int error = workingDirectoryError(directory); error != 0) {
        throwSystemError("chdir", error);
    }
}

UniqueFd duplicateAbove2(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy.valid()) {
        throwSystemError("fcntl");
    }
    return copy;
}

// The main thread has ended when the leader is a zombie: it exited while other
// threads still run (or the whole process has ended and waits to be reaped).
bool leaderHasExited(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd stat(::open(path, O_RDONLY | O_CLOEXEC));
    if (!stat.valid()) {
        return false;
    }
    char text[512];
    const ssize_t length = retryOnEintr([&] { return ::read(stat.get(), text, sizeof text); });
    if (length <= 0) {
        return false;
    }
    // "pid (name) S ...": the name may hold anything, so take the last ')'.
    const char* end = text + length;
    const char* close = nullptr;
    for (const char* p = text; p < end; ++p) {
        if (*p == ')') {
            close = p;
        }
    }
    if (close == nullptr || end - close < 3) {
        return false;
    }
    const char state = close[2];
    return state == 'Z' || state == 'X';
}

// The child keeps 0, 1, 2 and what the request names, and nothing else: our
// own descriptors are close-on-exec, but a library may open one without it on
// another thread. The kept ones are parked on 3, 4, ... while everything above
// is closed in one action, then moved to their numbers. Ours stay
// close-on-exec: only the child's copies become inheritable.
void passOnly(LaunchPlan& actions, const SpawnRequest& request) {
    std::vector<std::pair<int, int>> kept;  // ours, the child's
    for (int fd : request.inherited) {
        if (fd < 0) {
            throwSystemError("spawn", EBADF);
        }
        if (fd >= 3) {  // 0..2 are in their place already
            kept.emplace_back(fd, fd);
        }
    }
    for (const auto& [ours, theirs] : request.remapped) {
        if (ours < 0 || theirs < 3) {
            throwSystemError("spawn", EINVAL);
        }
        kept.emplace_back(ours, theirs);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Two on one number, or a later source already overwritten.
            if (kept[i].second == kept[j].second || kept[i].first == kept[j].second) {
                throwSystemError("spawn", EINVAL);
            }
        }
    }

    const auto slot = [](std::size_t i) { return 3 + static_cast<int>(i); };
    const int parked = slot(kept.size());
    bool clash = false;
    for (std::size_t j = 0; j < kept.size(); ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            clash = clash || kept[j].first == slot(i);  // parked over before its turn
        }
        clash = clash || (kept[j].second < parked && kept[j].second != slot(j));
    }
    if (clash) {
        // Only with low numbers: move them, then close the gaps one by one.
        int highest = 2;
        for (const auto& [ours, theirs] : kept) {
            actions.dup2(ours, theirs);
            highest = std::max({highest, ours, theirs});
        }
        for (int fd = 3; fd <= highest; ++fd) {
            if (std::none_of(kept.begin(), kept.end(),
                             [fd](const auto& k) { return k.second == fd; })) {
                actions.close(fd);
            }
        }
        actions.closeFrom(highest + 1);
        return;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        actions.dup2(kept[i].first, slot(i));
    }
    actions.closeFrom(parked);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].second != slot(i)) {
            actions.dup2(slot(i), kept[i].second);
            actions.close(slot(i));
        }
    }
}

}  // namespace

int workingDirectoryError(const std::string& directory) noexcept {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        return errno;
    }
    if (!S_ISDIR(info.st_mode)) {
        return ENOTDIR;
    }
    if (::access(directory.c_str(), X_OK) != 0) {
        return errno;
    }
    return 0;
}

ChildProcess ChildProcess::spawn(const SpawnRequest& request,
                                 const std::vector<const char*>* environment) {
    if (request.program.empty() || request.program.front() != '/' || request.arguments.empty()) {
        // A relative path would be taken from the working directory.
        throwSystemError("spawn", EINVAL);
    }
    if (!request.workingDirectory.empty()) {
        checkWorkingDirectory(request.workingDirectory);
    }

    UniqueFd devNull;
    std::array<UniqueFd, 3> lowCopies;
    LaunchPlan actions;
    int terminalFd = -1;  // the child's first descriptor on the terminal
    for (int target = 0; target < 3; ++target) {
        if (std::find(request.inherited.begin(), request.inherited.end(), target) !=
            request.inherited.end()) {
            continue;  // taken by an inherited descriptor of that number
        }
        if (!request.terminal.empty()) {
            if (terminalFd < 0) {
                actions.open(target, request.terminal);
                terminalFd = target;
            } else {
                actions.dup2(terminalFd, target);
            }
            continue;
        }
        int source = request.stdio[static_cast<std::size_t>(target)];
        if (source < 0) {
            if (!devNull.valid()) {
                devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!devNull.valid()) {
                    throwSystemError("open");
                }
            }
            source = devNull.get();
        }
        // A source among 0..2 could be overwritten by an earlier action.
        if (source < 3 && source != target) {
            lowCopies[static_cast<std::size_t>(target)] = duplicateAbove2(source);
            source = lowCopies[static_cast<std::size_t>(target)].get();
        }
        actions.dup2(source, target);
    }
    passOnly(actions, request);
    if (!request.workingDirectory.empty()) {
        actions.chdir(request.workingDirectory);
    }

    // A failed exec (or step) is reported here, so a failed start is known
    // now and no child is left.
    Launched launched = launchChild(request.program, request.arguments, actions, environment);
    return ChildProcess(launched.pid, std::move(launched.pidfd), std::move(launched.guardianSlot));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      watch_(std::move(other.watch_)),
      guardianSlot_(std::move(other.guardianSlot_)),
      exit_(other.exit_) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        pidfd_ = std::move(other.pidfd_);
        watch_ = std::move(other.watch_);
        guardianSlot_ = std::move(other.guardianSlot_);
        exit_ = other.exit_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds slice, int wakeFd) {
    if (pid_ < 0) {
        return true;
    }
    // The pidfd becomes readable when the whole process has exited.
    pollfd ready[2] = {{pidfd_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(slice.count(), 0, INT_MAX);
    const int timeout = static_cast<int>(milliseconds);
    if (retryOnEintr([&] { return ::poll(ready, count, timeout); }) < 0 || ready[0].revents != 0) {
        return true;
    }
    return !watch_.watched() && leaderHasExited(pid_);
}

bool ChildProcess::watchMainThread() noexcept {
    if (pid_ >= 0 && !watch_.watched()) {
        watch_ = MainThreadWatch::watch(pid_, pidfd_.get());
    }
    return watch_.watched();
}

void ChildProcess::terminate() noexcept {
    if (pid_ < 0) {
        return;
    }
    // Through the pidfd only: if that fails the process is gone already, and
    // its pid may belong to another.
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    watch_.reset();
    // Killed first, so that the guardian never misses a live one; forgotten
    // before the reap, so that it never kills a group whose number has passed on.
    guardianSlot_.release();
    siginfo_t info{};
    if (retryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED); }) ==
        0) {
        exit_ = ChildExit{info.si_code != CLD_EXITED, info.si_status};
    }
    pid_ = -1;
    pidfd_.reset();
}

}  // namespace platform
