// The baseline of the listener benchmarks: the barest accept-and-spawn server.
// Threads accept in parallel (four unless told); each writes the greeting in
// one send and starts the BBS with the caller's socket under the same number,
// by glibc's posix_spawn or by vfork and execve on the thread's own stack
// (with vfork-setsid, in a session of its own, as the node server starts it),
// then closes its own copy. Children are reaped by the kernel (SIGCHLD ignored).
// "design" is the node server's design, bare: one thread accepts (the thread
// count is ignored) and starts a detached thread with a 256 KiB stack per
// caller, which writes the greeting, starts the BBS by vfork with setsid,
// waits for its end and closes the socket.
//   BareSpawnServer <port> <bbs-program> [threads] [posix_spawn|vfork|vfork-setsid|design]
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int DefaultAcceptingThreads = 4;
const char Greeting[] = "VornTelSrv v2.00\r\n\r\n";

void startWithPosixSpawn(const char* program, char* const* argv, int fd,
                         const posix_spawnattr_t& attributes) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec
    pid_t pid;
    posix_spawn(&pid, program, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
}

// The child's mask and dispositions are the thread's: nothing blocked, and
// only SIGPIPE (and SIGCHLD) ignored, which the child resets itself.
void startWithVfork(const char* program, char* const* argv, int fd, bool ownSession) {
    if (::vfork() == 0) {
        if (ownSession) {
            ::setsid();
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        ::fcntl(fd, F_SETFD, 0);
        ::execve(program, argv, environ);
        ::_exit(127);
    }
}

enum class Start { PosixSpawn, Vfork, VforkInOwnSession };

void acceptAndSpawn(int listenFd, const char* program, Start start) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                ::usleep(1000);
            }
            continue;
        }
        if (::send(fd, Greeting, sizeof Greeting - 1, MSG_NOSIGNAL) == sizeof Greeting - 1) {
            const std::string number = std::to_string(fd);
            char* argv[] = {const_cast<char*>(program), const_cast<char*>(number.c_str()), nullptr};
            if (start == Start::PosixSpawn) {
                startWithPosixSpawn(program, argv, fd, attributes);
            } else {
                startWithVfork(program, argv, fd, start == Start::VforkInOwnSession);
            }
        }
        ::close(fd);
    }
}

struct Caller {
    int fd;
    const char* program;
};

void* serveCaller(void* argument) {
    const Caller caller = *static_cast<Caller*>(argument);
    delete static_cast<Caller*>(argument);
    if (::send(caller.fd, Greeting, sizeof Greeting - 1, MSG_NOSIGNAL) == sizeof Greeting - 1) {
        const std::string number = std::to_string(caller.fd);
        char* argv[] = {const_cast<char*>(caller.program), const_cast<char*>(number.c_str()),
                        nullptr};
        const pid_t pid = ::vfork();
        if (pid == 0) {
            ::setsid();
            ::signal(SIGPIPE, SIG_DFL);
            ::signal(SIGCHLD, SIG_DFL);
            ::fcntl(caller.fd, F_SETFD, 0);
            ::execve(caller.program, argv, environ);
            ::_exit(127);
        }
        if (pid > 0) {
            // Reaped by the kernel: this returns at its end, with ECHILD.
            ::waitpid(pid, nullptr, 0);
        }
    }
    ::close(caller.fd);
    return nullptr;
}

void acceptWithThreadPerCaller(int listenFd, const char* program) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                ::usleep(1000);
            }
            continue;
        }
        pthread_t id;
        auto* caller = new Caller{fd, program};
        if (::pthread_create(&id, &attributes, serveCaller, caller) != 0) {
            delete caller;
            ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: BareSpawnServer <port> <bbs-program> [threads] "
                     "[posix_spawn|vfork|vfork-setsid|design]\n");
        return 2;
    }
    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd, SOMAXCONN) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    if (argc > 4 && std::string(argv[4]) == "design") {
        std::printf("listening\n");
        std::fflush(stdout);
        acceptWithThreadPerCaller(listenFd, argv[2]);  // until killed
        return 0;
    }
    std::vector<std::thread> threads;
    const int accepting = argc > 3 ? std::atoi(argv[3]) : DefaultAcceptingThreads;
    const std::string way = argc > 4 ? argv[4] : "posix_spawn";
    const Start start = way == "vfork"          ? Start::Vfork
                        : way == "vfork-setsid" ? Start::VforkInOwnSession
                                                : Start::PosixSpawn;
    for (int i = 0; i < accepting; ++i) {
        threads.emplace_back(acceptAndSpawn, listenFd, argv[2], start);
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (auto& thread : threads) {
        thread.join();  // until killed
    }
    return 0;
}
