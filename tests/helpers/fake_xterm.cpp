// Stands in for xterm, under that name on PATH, where a test needs xterm to
// misbehave or to say what it was given. VORN_FAKE_XTERM picks the behaviour:
//   window   names a window on the handed terminal, then keeps what comes until it hangs up
//   silent   never names a window
//   exit     ends at once
//   hangup   names a window, then ends after half a second, as a closed window does
// It reports its arguments, descriptors and pid into VORN_FAKE_XTERM_REPORT.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const char* mode = std::getenv("VORN_FAKE_XTERM");
    const char* reportPath = std::getenv("VORN_FAKE_XTERM_REPORT");
    if (mode == nullptr || reportPath == nullptr) {
        return 2;
    }
    int master = -1;
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) {
                fds += std::string(entry->d_name) + ",";
            }
        }
        ::closedir(dir);
    }
    const std::string part = std::string(reportPath) + ".part";
    {
        std::ofstream report(part);
        report << "pid=" << ::getpid() << "\n";
        report << "fds=" << fds << "\n";
        for (int i = 0; i < argc; ++i) {
            report << "arg" << i << "=" << argv[i] << "\n";
            if (std::strncmp(argv[i], "-S", 2) == 0) {
                const char* slash = std::strrchr(argv[i], '/');
                master = slash != nullptr ? std::atoi(slash + 1) : -1;
            }
        }
    }
    std::rename(part.c_str(), reportPath);

    const std::string behaviour = mode;
    if (behaviour == "exit" || master < 0) {
        return 1;
    }
    if (behaviour == "silent") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    const char line[] = "1c0000d\n";
    if (::write(master, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) {
        return 1;
    }
    if (behaviour == "hangup") {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return 0;
    }
    // What the window would show, kept in <report>.screen.
    std::ofstream screen(std::string(reportPath) + ".screen", std::ios::binary);
    char buffer[4096];
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) {
        screen.write(buffer, got);
        screen.flush();
    }
    return 0;
}
