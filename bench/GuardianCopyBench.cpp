// What it would cost to give the guardian a copy of each caller's socket, so
// that it could shut down the streams of callers whose BBS left its process
// group when the server dies: per caller, one message with the socket
// (SCM_RIGHTS) when its BBS starts and one when it ends, which the guardian
// takes and answers by keeping or closing its copy. Threads of this process
// stand for the connection threads, a forked process for the guardian; the
// caller's socket is a fresh TCP socket each time. Prints the time per caller
// on the threads, the guardian's CPU per caller, and the same loop without
// the messages.
//   GuardianCopyBench [seconds, default 2] [threads, default 8]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Message {
    std::uint32_t slot;
    std::uint32_t keep;  // 1: keep the socket that comes with it; 0: close the slot's copy
};

[[noreturn]] void guardian(int channel) {
    std::vector<int> copies(65536, -1);
    for (;;) {
        Message message{};
        char control[CMSG_SPACE(sizeof(int))];
        iovec part{&message, sizeof message};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
        if (got <= 0) {
            ::_exit(0);
        }
        int& copy = copies[message.slot % copies.size()];
        if (message.keep != 0) {
            const cmsghdr* fds = CMSG_FIRSTHDR(&header);
            if (fds != nullptr && fds->cmsg_type == SCM_RIGHTS) {
                std::memcpy(&copy, CMSG_DATA(fds), sizeof(int));
            }
        } else if (copy >= 0) {
            ::close(copy);
            copy = -1;
        }
    }
}

void send(int channel, std::mutex& lock, Message message, int fd) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec part{&message, sizeof message};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* fds = CMSG_FIRSTHDR(&header);
        fds->cmsg_level = SOL_SOCKET;
        fds->cmsg_type = SCM_RIGHTS;
        fds->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(fds), &fd, sizeof(int));
    }
    // One channel for all threads: a datagram socket keeps each message whole.
    std::lock_guard hold(lock);
    ::sendmsg(channel, &header, MSG_NOSIGNAL);
}

double run(bool copies, int threads, double seconds, double* guardianCpuUs) {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends);
    const pid_t helper = ::fork();
    if (helper == 0) {
        ::close(ends[0]);
        guardian(ends[1]);
    }
    ::close(ends[1]);
    std::mutex lock;
    std::atomic<long> callers{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (std::uint32_t i = static_cast<std::uint32_t>(t); !stop; i += threads) {
                const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (copies) {
                    send(ends[0], lock, {i, 1}, socket);
                    send(ends[0], lock, {i, 0}, -1);
                }
                ::close(socket);
                ++callers;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(ends[0]);
    int status = 0;
    rusage usage{};
    ::wait4(helper, &status, 0, &usage);
    const double cpu = usage.ru_utime.tv_sec * 1e6 + usage.ru_utime.tv_usec +
                       usage.ru_stime.tv_sec * 1e6 + usage.ru_stime.tv_usec;
    *guardianCpuUs = cpu / static_cast<double>(callers.load());
    return elapsed * 1e6 * threads / static_cast<double>(callers.load());
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    double guardianCpu = 0;
    const double without = run(false, threads, seconds, &guardianCpu);
    const double with = run(true, threads, seconds, &guardianCpu);
    std::printf(
        "threads=%d per-caller thread time: without %.2f us, with copies %.2f us "
        "(+%.2f us); guardian CPU per caller %.2f us\n",
        threads, without, with, with - without, guardianCpu);
    return 0;
}
