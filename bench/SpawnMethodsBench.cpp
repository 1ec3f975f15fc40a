// How fast the threads of one process start children, by the way they start
// them: glibc's posix_spawn (which maps a stack for every child), vfork,
// clone with a stack in the caller's frame, vfork with nothing but exec, and
// a single-threaded helper process that starts them on request. Each thread
// starts the program with /dev/null as its standard streams, waits for its end
// and reaps it, as the node server does; every method but the bare one does the
// child's full set-up (own session, every signal default, empty mask,
// descriptors above 2 closed, an exec failure reported through a pipe).
//   SpawnMethodsBench <program> [seconds-per-run, default 2] [threads ...]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* Program = nullptr;
int DevNull = -1;
int HelperSocket = -1;

struct ChildPlan {
    const char* program;
    char* const* argv;
    int devNull;
    int errorFd;
    bool setUp;  // false: exec only
};

[[noreturn]] void failChild(int errorFd) {
    const int error = errno;
    if (errorFd >= 0) {
        ::syscall(SYS_write, errorFd, &error, sizeof error);
    }
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    static const bool skipSignals = getenv("SKIP_SIGNALS");
    static const bool skipSetsid = getenv("SKIP_SETSID");
    static const bool skipClose = getenv("SKIP_CLOSE");
    if (plan.setUp && !skipSignals) {
        struct {
            void* handler;
            unsigned long flags;
            void* restorer;
            unsigned long mask;
        } byDefault{};  // SIG_DFL, the kernel's own layout
        for (int signal = 1; signal < 65; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) {
                ::syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, 8);
            }
        }
    }
    if (plan.setUp && !skipSetsid) {
        if (::syscall(SYS_setsid) < 0) {
            failChild(plan.errorFd);
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (::syscall(SYS_dup3, plan.devNull, fd, 0) < 0) {
            failChild(plan.errorFd);
        }
    }
    if (plan.setUp && !skipClose) {
        if (plan.errorFd < 0) {
            ::syscall(SYS_close_range, 3, ~0U, 0);
        } else {
            if (plan.errorFd > 3) {
                ::syscall(SYS_close_range, 3, plan.errorFd - 1, 0);
            }
            ::syscall(SYS_close_range, plan.errorFd + 1, ~0U, 0);
        }
        const unsigned long none = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    }
    ::syscall(SYS_execve, plan.program, plan.argv, environ);
    failChild(plan.errorFd);
}

int childEntry(void* plan) {
    runChild(*static_cast<const ChildPlan*>(plan));
}

void waitAndReap(pid_t pid, int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0) {
    }
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    ::close(pidfd);
}

struct ErrorPipe {
    int read = -1;
    int write = -1;
    ErrorPipe() {
        int ends[2];
        static const bool noEof = getenv("NO_EOF");
        if (::pipe2(ends, O_CLOEXEC | (noEof ? O_NONBLOCK : 0)) != 0) {
            std::perror("pipe2");
            std::exit(1);
        }
        read = ends[0];
        write = ends[1];
    }
    // After the child has exec'd (or died): nothing in the pipe means it did.
    void check() {
        ::close(write);
        int error = 0;
        if (::read(read, &error, sizeof error) > 0) {
            std::fprintf(stderr, "child failed: %s\n", std::strerror(error));
            std::exit(1);
        }
        ::close(read);
    }
};

class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

void startWithPosixSpawn(char* const* argv) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        posix_spawn_file_actions_adddup2(&actions, DevNull, fd);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, Program, &actions, &attributes, argv, environ);
        rc != 0) {
        std::fprintf(stderr, "posix_spawn: %s\n", std::strerror(rc));
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    waitAndReap(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void startWithVfork(char* const* argv) {
    static const bool noPipe = getenv("NO_PIPE");
    static const bool persistent = getenv("PERSIST");
    if (persistent) {
        thread_local int ends[2] = {-1, -1};
        if (ends[0] < 0) {
            ::pipe2(ends, O_CLOEXEC | O_NONBLOCK);
        }
        const ChildPlan plan{Program, argv, DevNull, ends[1], true};
        pid_t pid;
        {
            const AllSignalsBlocked blocked;
            pid = ::vfork();
            if (pid == 0) {
                runChild(plan);
            }
        }
        int error = 0;
        if (::read(ends[0], &error, sizeof error) > 0) {
            std::exit(1);
        }
        waitAndReap(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        return;
    }
    if (noPipe) {
        const ChildPlan plan{Program, argv, DevNull, -1, true};
        pid_t pid;
        {
            const AllSignalsBlocked blocked;
            pid = ::vfork();
            if (pid == 0) {
                runChild(plan);
            }
        }
        waitAndReap(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        return;
    }
    ErrorPipe pipe;
    const ChildPlan plan{Program, argv, DevNull, pipe.write, true};
    pid_t pid;
    {
        const AllSignalsBlocked blocked;
        pid = ::vfork();
        if (pid == 0) {
            runChild(plan);
        }
    }
    pipe.check();
    waitAndReap(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Only the standard streams and the exec, on the thread's own stack.
void startWithBareVfork(char* const* argv) {
    const ChildPlan plan{Program, argv, DevNull, -1, false};
    const pid_t pid = ::vfork();
    if (pid == 0) {
        runChild(plan);
    }
    static const bool pidfdWait = getenv("PIDFD_WAIT");
    if (pidfdWait) {
        waitAndReap(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    } else {
        ::waitpid(pid, nullptr, 0);
    }
}

pid_t cloneWithStackInFrame(const ChildPlan& plan, int* pidfd) {
    alignas(64) unsigned char stack[16 * 1024];
    const AllSignalsBlocked blocked;
    return ::clone(childEntry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                   const_cast<ChildPlan*>(&plan), pidfd);
}

void startWithClone(char* const* argv) {
    ErrorPipe pipe;
    const ChildPlan plan{Program, argv, DevNull, pipe.write, true};
    int pidfd = -1;
    const pid_t pid = cloneWithStackInFrame(plan, &pidfd);
    if (pid < 0) {
        std::perror("clone");
        std::exit(1);
    }
    pipe.check();
    waitAndReap(pid, pidfd);
}

// The helper starts a child per request byte and answers with its pidfd; it
// reaps them itself (SIGCHLD ignored), so a thread here only waits for the end.
[[noreturn]] void helperLoop(int socket, char* const* argv) {
    ::signal(SIGCHLD, SIG_IGN);
    for (;;) {
        char request;
        if (::recv(socket, &request, 1, 0) <= 0) {
            ::_exit(0);
        }
        ErrorPipe pipe;
        const ChildPlan plan{Program, argv, DevNull, pipe.write, true};
        int pidfd = -1;
        if (cloneWithStackInFrame(plan, &pidfd) < 0) {
            ::_exit(1);
        }
        pipe.check();
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec byte{&request, 1};
        msghdr message{};
        message.msg_iov = &byte;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &pidfd, sizeof pidfd);
        ::sendmsg(socket, &message, MSG_NOSIGNAL);
        ::close(pidfd);
    }
}

void startThroughHelper() {
    char request = 's';
    ::send(HelperSocket, &request, 1, MSG_NOSIGNAL);
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec byte{&request, 1};
    msghdr message{};
    message.msg_iov = &byte;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(HelperSocket, &message, MSG_CMSG_CLOEXEC) <= 0) {
        std::perror("helper");
        std::exit(1);
    }
    int pidfd = -1;
    std::memcpy(&pidfd, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof pidfd);
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0) {
    }
    ::close(pidfd);
}

enum class Method { PosixSpawn, Vfork, Clone, BareVfork, Helper };
const char* const Names[] = {"posix_spawn", "vfork", "clone", "bare-vfork", "helper"};

double measure(Method method, int threads, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> started{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            char* argv[] = {const_cast<char*>(Program), const_cast<char*>("-"), nullptr};
            long count = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                switch (method) {
                    case Method::PosixSpawn:
                        startWithPosixSpawn(argv);
                        break;
                    case Method::Vfork:
                        startWithVfork(argv);
                        break;
                    case Method::Clone:
                        startWithClone(argv);
                        break;
                    case Method::BareVfork:
                        startWithBareVfork(argv);
                        break;
                    case Method::Helper:
                        startThroughHelper();
                        break;
                }
                ++count;
            }
            started += count;
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    return started.load() / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: SpawnMethodsBench <program> [seconds] [threads ...]\n");
        return 2;
    }
    Program = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2;
    std::vector<int> threadCounts;
    for (int i = 3; i < argc; ++i) {
        threadCounts.push_back(std::atoi(argv[i]));
    }
    if (threadCounts.empty()) {
        threadCounts = {1, 4, 16, 50};
    }
    DevNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The helper is forked before any thread exists, as a server would start it.
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    char* helperArgv[] = {const_cast<char*>(Program), const_cast<char*>("-"), nullptr};
    if (::fork() == 0) {
        ::close(pair[0]);
        helperLoop(pair[1], helperArgv);
    }
    ::close(pair[1]);
    HelperSocket = pair[0];

    std::printf("%-8s", "threads");
    for (const char* name : Names) {
        std::printf(" %12s", name);
    }
    std::printf("   (starts/s)\n");
    for (int threads : threadCounts) {
        std::printf("%-8d", threads);
        for (int m = 0; m < 5; ++m) {
            std::printf(" %12.0f", measure(static_cast<Method>(m), threads, seconds));
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    ::close(HelperSocket);
    ::wait(nullptr);
    return 0;
}
