#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/SpawnGate.h"
#include "platform/SystemError.h"

extern char** environ;

namespace platform {
namespace {

class FileActions {
public:
    FileActions() {
        if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
            throwSystemError("posix_spawn_file_actions_init", rc);
        }
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup2(int from, int to) {
        if (const int rc = ::posix_spawn_file_actions_adddup2(&actions_, from, to); rc != 0) {
            throwSystemError("posix_spawn_file_actions_adddup2", rc);
        }
    }
    // Opened in the child after setsid, without O_NOCTTY, so a terminal opened
    // here becomes the child's controlling terminal.
    void open(int fd, const std::string& path) {
        if (const int rc =
                ::posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), O_RDWR, 0);
            rc != 0) {
            throwSystemError("posix_spawn_file_actions_addopen", rc);
        }
    }
    void chdir(const std::string& directory) {
        if (const int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str());
            rc != 0) {
            throwSystemError("posix_spawn_file_actions_addchdir_np", rc);
        }
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0) {
            throwSystemError("posix_spawnattr_init", rc);
        }
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // Blocked and ignored signals survive exec; the child must start clean.
    void ownSessionWithDefaultSignals() {
        sigset_t empty;
        sigemptyset(&empty);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&defaults, signal);
        }
        check(::posix_spawnattr_setsigmask(&attributes_, &empty));
        check(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
        check(::posix_spawnattr_setflags(
            &attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    static void check(int rc) {
        if (rc != 0) {
            throwSystemError("posix_spawnattr", rc);
        }
    }
    posix_spawnattr_t attributes_;
};

// Checked here as well as by the spawn, so that the usual mistake is plain.
void checkWorkingDirectory(const std::string& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        throwSystemError("stat");
    }
    if (!S_ISDIR(info.st_mode)) {
        throwSystemError("chdir", ENOTDIR);
    }
    if (::access(directory.c_str(), X_OK) != 0) {
        throwSystemError("chdir");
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

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
    if (request.program.empty() || request.program.front() != '/' || request.arguments.empty()) {
        // A relative path would be taken from the working directory.
        throwSystemError("posix_spawn", EINVAL);
    }
    if (!request.workingDirectory.empty()) {
        checkWorkingDirectory(request.workingDirectory);
    }

    UniqueFd devNull;
    std::array<UniqueFd, 3> lowCopies;
    FileActions actions;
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
    // Only the child's copy becomes inheritable (a dup2 onto the same number
    // clears close-on-exec there); ours stays close-on-exec, so that a spawn
    // for another caller on another thread can never take it along.
    for (int fd : request.inherited) {
        actions.dup2(fd, fd);
    }
    if (!request.workingDirectory.empty()) {
        actions.chdir(request.workingDirectory);
    }

    SpawnAttributes attributes;
    attributes.ownSessionWithDefaultSignals();

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 1);
    for (const std::string& argument : request.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const SpawnGate::Pass pass(SpawnGate::forSpawns());
    // glibc reports a failed exec (or file action) here, so a failed start is
    // known now and no child is left.
    if (const int rc = ::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(),
                                     argv.data(), environ);
        rc != 0) {
        throwSystemError("posix_spawn", rc);
    }

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        retryOnEintr([&] { return ::waitpid(pid, nullptr, 0); });
        throwSystemError("pidfd_open", error);
    }
    return ChildProcess(pid, std::move(pidfd));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(std::move(other.pidfd_)) {
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        pidfd_ = std::move(other.pidfd_);
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds slice) {
    if (pid_ < 0) {
        return true;
    }
    // The pidfd becomes readable when the whole process has exited.
    pollfd ready{pidfd_.get(), POLLIN, 0};
    const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(slice.count(), 0, INT_MAX);
    const int timeout = static_cast<int>(milliseconds);
    if (retryOnEintr([&] { return ::poll(&ready, 1, timeout); }) != 0) {
        return true;
    }
    return leaderHasExited(pid_);
}

void ChildProcess::terminate() noexcept {
    if (pid_ < 0) {
        return;
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) {
        ::kill(pid_, SIGKILL);
    }
    siginfo_t info{};
    retryOnEintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED); });
    pid_ = -1;
    pidfd_.reset();
}

}  // namespace platform
