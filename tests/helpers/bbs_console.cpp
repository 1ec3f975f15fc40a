// Started as a BBS by the console tests: says which node it serves and which
// terminal it writes to, on its standard output, writes what it finds about
// its standard streams into the report file, then stays, ends, or floods its
// output. Arguments: report node stay | exit [after ms] | flood [bytes]
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string target(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char link[PATH_MAX] = {};
    const ssize_t length = ::readlink(path, link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string("?");
}

std::string openDescriptors() {
    std::string fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) {
            fds += std::string(entry->d_name) + ",";
        }
    }
    ::closedir(dir);
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return 2;
    }
    const std::string fds = openDescriptors();
    const std::string mode = argv[3];
    const char* tty = ::ttyname(0);
    std::printf("BBS on node %s\nterminal %s\n", argv[2], tty != nullptr ? tty : "none");
    std::fflush(stdout);

    int pending = -1;
    ::ioctl(0, FIONREAD, &pending);
    termios modes{};
    const bool isTerminal = ::tcgetattr(0, &modes) == 0;
    // Only with a controlling terminal does /dev/tty open, and tcgetsid answers
    // only for the controlling terminal itself.
    const int controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controlling >= 0) {
        ::close(controlling);
    }

    const std::string part = std::string(argv[1]) + ".part";
    {
        std::ofstream report(part);
        report << "pid=" << ::getpid() << "\n";
        report << "fds=" << fds << "\n";
        for (int fd = 0; fd < 3; ++fd) {
            report << "fd" << fd << "=" << target(fd) << "\n";
        }
        report << "dev_tty_opens=" << (controlling >= 0) << "\n";
        report << "input_is_controlling_terminal=" << (isTerminal && ::tcgetsid(0) == ::getsid(0))
               << "\n";
        report << "echo=" << (isTerminal && (modes.c_lflag & ECHO) != 0) << "\n";
        report << "pending_input=" << pending << "\n";
    }
    std::rename(part.c_str(), argv[1]);

    if (mode == "flood") {
        const long total = argc > 4 ? std::atol(argv[4]) : 1 << 20;
        std::string line(79, 'x');
        line += '\n';
        for (long written = 0; written < total; written += static_cast<long>(line.size())) {
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
                return 1;
            }
        }
        std::fflush(stdout);
        std::ofstream(std::string(argv[1]) + ".flooded") << "done\n";
    } else if (mode == "stay") {
        std::this_thread::sleep_for(std::chrono::minutes(2));
    } else if (argc > 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[4])));
    }
    return 0;
}
