// Started as a BBS by the tests: writes what it finds about itself into the
// report file named first on its command line (its environment's caller
// facts among it), then, when a socket number follows, says hello over that
// socket and names the family of its peer.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

extern char** environ;

namespace {

std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            fds.insert(std::atoi(entry->d_name));
        }
    }
    fds.erase(::dirfd(dir));
    ::closedir(dir);
    return fds;
}

std::string disposition(int signal) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    if (action.sa_handler == SIG_DFL) {
        return "default";
    }
    return action.sa_handler == SIG_IGN ? "ignored" : "handled";
}

std::string target(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char link[PATH_MAX] = {};
    const ssize_t length = ::readlink(path, link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string("?");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    // Looked at first, before this program opens anything of its own.
    const std::set<int> fds = openDescriptors();
    sigset_t blocked;
    sigemptyset(&blocked);
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);

    const std::string reportPath = argv[1];
    const std::string partPath = reportPath + ".part";
    std::ofstream report(partPath);
    char cwd[PATH_MAX] = {};
    report << "cwd=" << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
    report << "pid=" << ::getpid() << "\n";
    report << "sid=" << ::getsid(0) << "\n";
    report << "fds=";
    for (int fd : fds) {
        report << fd << ",";
    }
    report << "\n";
    for (int fd = 0; fd < 3; ++fd) {
        report << "fd" << fd << "=" << target(fd) << "\n";
    }
    report << "blocked=";
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&blocked, signal) == 1) {
            report << signal << ",";
        }
    }
    report << "\n";
    report << "pending=";
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&pending, signal) == 1) {
            report << signal << ",";
        }
    }
    report << "\n";
    for (auto [name, signal] :
         {std::pair{"SIGPIPE", SIGPIPE}, std::pair{"SIGTERM", SIGTERM}, std::pair{"SIGINT", SIGINT},
          std::pair{"SIGHUP", SIGHUP}, std::pair{"SIGQUIT", SIGQUIT}, std::pair{"SIGUSR1", SIGUSR1},
          std::pair{"SIGUSR2", SIGUSR2}}) {
        report << name << "=" << disposition(signal) << "\n";
    }
    // The caller's facts, and any other variable of those families.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (text.rfind("PROTO=", 0) == 0 || text.rfind("TCP", 0) == 0 ||
            text.rfind("VORNTELSRV_", 0) == 0) {
            report << "env " << text << "\n";
        }
    }
    for (int i = 0; i < argc; ++i) {
        report << "arg" << i << "=" << argv[i] << "\n";
    }
    // The capability sets, as the kernel shows them ("CapAmb=0000000000000000").
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Cap", 0) == 0 && line.find(':') == 6) {
            report << line.substr(0, 6) << "=" << line.substr(line.find_first_not_of(" \t", 7))
                   << "\n";
        }
    }
    if (argc >= 3) {
        const int socket = std::atoi(argv[2]);
        const int flags = ::fcntl(socket, F_GETFL);
        report << "socket_nonblocking=" << (flags >= 0 && (flags & O_NONBLOCK) != 0) << "\n";
        const char hello[] = "hello from the probe\r\n";
        const ssize_t sent = ::send(socket, hello, sizeof hello - 1, MSG_NOSIGNAL);
        report << "socket_sent=" << sent << "\n";
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const bool named = ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
        report << "peer_family="
               << (!named                       ? "?"
                   : peer.ss_family == AF_INET6 ? "AF_INET6"
                   : peer.ss_family == AF_INET  ? "AF_INET"
                                                : "other")
               << "\n";
    }
    report.close();
    // The test reads the report only once it is complete.
    return std::rename(partPath.c_str(), reportPath.c_str()) == 0 ? 0 : 1;
}
