#include "platform/ChildLaunch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/Pipe.h"
#include "platform/SystemError.h"

extern char** environ;

namespace platform {

void LaunchPlan::add(Step step) {
    highestNamed_ = std::max({highestNamed_, step.fd, step.from});
    steps_.push_back(std::move(step));
}

namespace {

// The call that failed in the child, as the error's name.
enum class Call : int { Setsid, Dup, Open, CloseFrom, Chdir, Execve };
const char* const CallNames[] = {"setsid", "dup2", "open", "close_range", "chdir", "execve"};

struct Report {
    int error;
    int call;
};

struct ChildContext {
    const char* program;
    char* const* argv;
    char* const* envp;
    const LaunchPlan::Step* steps;
    std::size_t stepCount;
    int reportFd;
    ChildGuardian::Entry* guardianEntry;
    volatile pid_t* sharedMark;
    const struct sigaction* ignore;
    const struct sigaction* byDefault;
};

// A zeroed kernel sigaction is SIG_DFL without flags on every architecture.
const unsigned long NoAction[8] = {};
const unsigned long NoSignals[2] = {};
constexpr long KernelSignalSetBytes = _NSIG / 8;

// From vfork to exec the child runs on this thread's stack and in our memory,
// so it only makes system calls, through syscall() (and sigaction() where the
// kernel's layout differs between architectures): no allocation, no lock, no
// libc state. The errno they set is this thread's (the thread waits in vfork
// meanwhile); it is read right after a failure and means nothing to the
// thread afterwards.
[[noreturn]] void fail(const ChildContext& child, Call call) {
    const Report report{errno, static_cast<int>(call)};
    ::syscall(SYS_write, child.reportFd, &report, sizeof report);
    ::_exit(127);
}

void closeFrom(const ChildContext& child, int first) {
    // Around the report pipe, which closes with the exec.
    const auto report = static_cast<unsigned>(child.reportFd);
    const auto from = static_cast<unsigned>(first);
    if (from < report && ::syscall(SYS_close_range, from, report - 1, 0U) < 0) {
        fail(child, Call::CloseFrom);
    }
    if (::syscall(SYS_close_range, std::max(from, report + 1), ~0U, 0U) < 0) {
        fail(child, Call::CloseFrom);
    }
}

void runStep(const ChildContext& child, const LaunchPlan::Step& step) {
    switch (step.kind) {
        case LaunchPlan::Kind::Dup:
            // dup3 refuses a descriptor onto itself; there only close-on-exec goes.
            if ((step.from == step.fd ? ::syscall(SYS_fcntl, step.fd, F_SETFD, 0)
                                      : ::syscall(SYS_dup3, step.from, step.fd, 0)) < 0) {
                fail(child, Call::Dup);
            }
            return;
        case LaunchPlan::Kind::Open: {
            ::syscall(SYS_close, step.fd);
            const long opened = ::syscall(SYS_openat, AT_FDCWD, step.path.c_str(), O_RDWR);
            if (opened < 0) {
                fail(child, Call::Open);
            }
            if (opened != step.fd) {
                if (::syscall(SYS_dup3, opened, step.fd, 0) < 0) {
                    fail(child, Call::Open);
                }
                ::syscall(SYS_close, opened);
            }
            return;
        }
        case LaunchPlan::Kind::Close:
            ::syscall(SYS_close, step.fd);
            return;
        case LaunchPlan::Kind::CloseFrom:
            closeFrom(child, step.fd);
            return;
        case LaunchPlan::Kind::Chdir:
            if (::syscall(SYS_chdir, step.path.c_str()) < 0) {
                fail(child, Call::Chdir);
            }
            return;
    }
}

// Never inlined: its locals must live in a frame of their own, below the one
// that vfork returns to twice, so that the child cannot overwrite the parent's.
[[noreturn, gnu::noinline]] void runChild(const ChildContext& child) {
    const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
    // Seen by the parent only when the child shares its memory: then the
    // child has exec'd or died by the time the parent goes on.
    *child.sharedMark = self;
    // Every signal is blocked (the parent's mask); while it is, each goes to
    // its default, so that no handler of ours can run here and the program
    // starts with default handling. Ignored ones would survive the exec.
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, signal, NoAction, nullptr, KernelSignalSetBytes);
        }
    }
    if (::syscall(SYS_setsid) < 0) {
        fail(child, Call::Setsid);
    }
    // A signal to our process group that came before the setsid was meant for
    // the server, which has it as well; here it would end the child before its
    // program runs. Ignoring a pending signal discards it.
    sigset_t pending;
    if (::sigpending(&pending) == 0) {
        for (int signal = 1; signal < _NSIG; ++signal) {
            if (sigismember(&pending, signal) == 1) {
                ::sigaction(signal, child.ignore, nullptr);
                ::sigaction(signal, child.byDefault, nullptr);
            }
        }
    }
    // Before our descriptors go (the guardian's pipe among them): a server
    // that dies now still has its guardian wait for this child's copy of the
    // pipe, and then find the child in the table.
    if (child.guardianEntry != nullptr) {
        child.guardianEntry->store(self);
    }
    for (std::size_t i = 0; i < child.stepCount; ++i) {
        runStep(child, child.steps[i]);
    }
    // An ambient capability (a service's CAP_NET_BIND_SERVICE) would pass to
    // the program, which needs none of ours. Where a kernel has no ambient set
    // there is nothing to clear.
    ::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, NoSignals, nullptr, KernelSignalSetBytes);
    ::syscall(SYS_execve, child.program, child.argv, child.envp);
    fail(child, Call::Execve);
}

// No handler of ours may run in the child, which shares our memory, and no
// signal may be lost: every signal is blocked in this thread around the vfork.
// Those that come meanwhile go to another thread or wait for this one.
[[gnu::noinline]] pid_t startChild(const ChildContext& child) {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) {
        runChild(child);
    }
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
}

// Close-on-exec, so that an exec closes the child's end: the child writes
// into it only when it fails. Its number is above every one the plan names,
// so that no step overwrites or closes it.
struct ReportPipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;

    explicit ReportPipe(int highestNamed) {
        PipeEnds ends = openPipe(O_NONBLOCK);
        readEnd = std::move(ends.readEnd);
        writeEnd = std::move(ends.writeEnd);
        if (writeEnd.get() <= highestNamed) {
            const int above = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, highestNamed + 1);
            // EINVAL: the descriptor limit ends at or below that number, so
            // no descriptor is free above it: a shortage like any other.
            const int error = errno == EINVAL ? EMFILE : errno;
            writeEnd.reset(above);
            if (above < 0) {
                throwSystemError("fcntl", error);
            }
        }
    }
};

// Nothing when the child has exec'd. With vfork the child is past its exec or
// dead when the parent goes on, so what is in the pipe now is all there will
// be; where vfork is a fork (as under ThreadSanitizer) the parent waits for
// the report or for the last copy of the write end to close.
std::optional<Report> readReport(int fd, bool childIsDone) {
    for (;;) {
        Report report{};
        const ssize_t got = retryOnEintr([&] { return ::read(fd, &report, sizeof report); });
        if (got == static_cast<ssize_t>(sizeof report)) {
            return report;
        }
        if (got == 0 || (got < 0 && errno == EAGAIN && childIsDone)) {
            return std::nullopt;
        }
        if (got > 0 || errno != EAGAIN) {
            // A report is written whole (far below PIPE_BUF), so this cannot happen.
            return Report{got < 0 ? errno : EIO, static_cast<int>(Call::Execve)};
        }
        pollfd ready{fd, POLLIN, 0};
        retryOnEintr([&] { return ::poll(&ready, 1, -1); });
    }
}

// A child that failed to start, reaped when this goes. Declared before the
// child's guardian slot, so that the slot is given back first: until the reap
// its group's number cannot pass on.
class FailedChild {
public:
    explicit FailedChild(pid_t pid) noexcept : pid_(pid) {}
    FailedChild(const FailedChild&) = delete;
    FailedChild& operator=(const FailedChild&) = delete;
    ~FailedChild() {
        retryOnEintr([&] { return ::waitpid(pid_, nullptr, 0); });
    }

private:
    pid_t pid_;
};

}  // namespace

Launched launchChild(const std::string& program, const std::vector<std::string>& arguments,
                     const LaunchPlan& plan, const std::vector<const char*>* environment) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ReportPipe pipe(plan.highestNamed());

    std::optional<FailedChild> failed;
    Launched launched;
    launched.guardianSlot = ChildGuardian::reserve();
    volatile pid_t sharedMark = 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    const ChildContext child{
        .program = program.c_str(),
        .argv = argv.data(),
        .envp = environment != nullptr ? const_cast<char**>(environment->data()) : environ,
        .steps = plan.steps().data(),
        .stepCount = plan.steps().size(),
        .reportFd = pipe.writeEnd.get(),
        .guardianEntry = launched.guardianSlot.entry(),
        .sharedMark = &sharedMark,
        .ignore = &ignore,
        .byDefault = &byDefault};
    const pid_t pid = startChild(child);
    if (pid < 0) {
        throwSystemError("vfork");
    }
    pipe.writeEnd.reset();
    if (const std::optional<Report> report = readReport(pipe.readEnd.get(), sharedMark == pid)) {
        failed.emplace(pid);
        const auto call = static_cast<std::size_t>(
            std::clamp(report->call, 0, static_cast<int>(std::size(CallNames)) - 1));
        throwSystemError(CallNames[call], report->error);
    }
    // The pipe's last descriptor goes first: with descriptors short, its
    // number is the one the pidfd can take, and the BBS already runs.
    pipe.readEnd.reset();
    launched.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!launched.pidfd.valid()) {
        const int error = errno;
        ::kill(pid, SIGKILL);  // ours and not reaped: the pid cannot be another's
        failed.emplace(pid);
        throwSystemError("pidfd_open", error);
    }
    launched.pid = pid;
    return launched;
}

}  // namespace platform
