// How fast the threads of one process start children, by the way they start
// them. Each thread starts the program with /dev/null as its standard streams,
// waits for its end and reaps it, as the node server does; every way but the
// bare one gives the child the full set-up (its own session, every signal
// default, an empty mask, descriptors above 2 closed, an exec failure
// reported through a pipe):
//   posix_spawn   glibc's, as ChildProcess started children before (it maps a
//                 stack for every child and unmaps it afterwards)
//   vfork+eof     vfork, then a wait for the end of the report pipe: every
//                 child that another thread starts meanwhile holds a copy of it
//   ChildProcess  what the server uses now (vfork; the pipe read once the
//                 child is known to be past its exec)
//   clone         clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD) on a stack in
//                 the caller's frame, the same pipe read
//   bare-vfork    vfork with the standard streams and exec only
//   helper        one single-threaded helper process (forked before any
//                 thread) that starts every child on request and passes its pidfd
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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* Program = nullptr;
int DevNull = -1;
int HelperSocket = -1;

struct ChildPlan {
    char* const* argv;
    int reportFd;            // -1: exec only
    volatile pid_t* shared;  // set by a child that runs in our memory
};

[[noreturn]] void failChild(int reportFd) {
    const int error = errno;
    if (reportFd >= 0) {
        ::syscall(SYS_write, reportFd, &error, sizeof error);
    }
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    const bool setUp = plan.reportFd >= 0;
    if (setUp) {
        *plan.shared = static_cast<pid_t>(::syscall(SYS_getpid));
        static const unsigned long byDefault[8] = {};
        for (int signal = 1; signal < _NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) {
                ::syscall(SYS_rt_sigaction, signal, byDefault, nullptr, _NSIG / 8);
            }
        }
        if (::syscall(SYS_setsid) < 0) {
            failChild(plan.reportFd);
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (::syscall(SYS_dup3, DevNull, fd, 0) < 0) {
            failChild(plan.reportFd);
        }
    }
    if (setUp) {
        if (plan.reportFd > 3) {
            ::syscall(SYS_close_range, 3U, static_cast<unsigned>(plan.reportFd - 1), 0U);
        }
        ::syscall(SYS_close_range, static_cast<unsigned>(plan.reportFd + 1), ~0U, 0U);
        const unsigned long none = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, _NSIG / 8);
    }
    ::syscall(SYS_execve, Program, plan.argv, environ);
    failChild(plan.reportFd);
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

struct ReportPipe {
    int read = -1;
    int write = -1;
    explicit ReportPipe(bool nonBlocking) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) {
            std::perror("pipe2");
            std::exit(1);
        }
        read = ends[0];
        write = ends[1];
    }
    // Once the child has exec'd or died; nothing in the pipe means it exec'd.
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

void startWithVforkAndWaitForEof(char* const* argv) {
    ReportPipe pipe(false);
    volatile pid_t shared = 0;
    const ChildPlan plan{argv, pipe.write, &shared};
    pid_t pid;
    {
        const AllSignalsBlocked blocked;
        pid = ::vfork();
        if (pid == 0) {
            runChild(plan);
        }
    }
    pipe.check();  // blocks until every copy of the write end is closed
    waitAndReap(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void startWithChildProcess() {
    platform::ChildProcess child =
        platform::ChildProcess::spawn({Program, {Program, "-"}, "", {-1, -1, -1}, {}, {}, {}});
    while (!child.waitForEnd(std::chrono::hours(1))) {
    }
}

pid_t cloneWithStackInFrame(const ChildPlan& plan, int* pidfd) {
    alignas(64) unsigned char stack[16 * 1024];
    const AllSignalsBlocked blocked;
    return ::clone(childEntry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                   const_cast<ChildPlan*>(&plan), pidfd);
}

// The pipe is read once: with CLONE_VFORK the child is past its exec or dead.
void startWithClone(char* const* argv) {
    ReportPipe pipe(true);
    volatile pid_t shared = 0;
    const ChildPlan plan{argv, pipe.write, &shared};
    int pidfd = -1;
    const pid_t pid = cloneWithStackInFrame(plan, &pidfd);
    if (pid < 0) {
        std::perror("clone");
        std::exit(1);
    }
    pipe.check();
    waitAndReap(pid, pidfd);
}

void startWithBareVfork(char* const* argv) {
    const ChildPlan plan{argv, -1, nullptr};
    const pid_t pid = ::vfork();
    if (pid == 0) {
        runChild(plan);
    }
    ::waitpid(pid, nullptr, 0);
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
        ReportPipe pipe(true);
        volatile pid_t shared = 0;
        const ChildPlan plan{argv, pipe.write, &shared};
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

enum class Method { PosixSpawn, VforkEof, ChildProcess, Clone, BareVfork, Helper };
const char* const Names[] = {"posix_spawn", "vfork+eof",  "ChildProcess",
                             "clone",       "bare-vfork", "helper"};
constexpr int MethodCount = 6;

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
                    case Method::VforkEof:
                        startWithVforkAndWaitForEof(argv);
                        break;
                    case Method::ChildProcess:
                        startWithChildProcess();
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
    // ChildProcess takes an absolute path only, as the server resolves one first.
    static const std::string absolute = std::filesystem::absolute(argv[1]).string();
    Program = absolute.c_str();
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2;
    std::vector<int> threadCounts;
    for (int i = 3; i < argc; ++i) {
        threadCounts.push_back(std::atoi(argv[i]));
    }
    if (threadCounts.empty()) {
        threadCounts = {1, 4, 16, 50};
    }
    DevNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    // The helper is forked before any thread exists, as a server would start it.
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    char* helperArgv[] = {const_cast<char*>(Program), const_cast<char*>("-"), nullptr};
    const pid_t helper = ::fork();
    if (helper == 0) {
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
        for (int m = 0; m < MethodCount; ++m) {
            std::printf(" %12.0f", measure(static_cast<Method>(m), threads, seconds));
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    ::close(HelperSocket);
    ::waitpid(helper, nullptr, 0);
    return 0;
}
