// A BBS for handler tests: relay-bbs NODE FD [hold|keep|escape]
// Writes "BBS NODE", then relays back, once, everything the caller sends
// until the caller pauses for 300 ms, as "got[...]". With "hold" it then waits
// for a minute; with "keep" it also leaves a child of its own that keeps the
// caller's socket for a minute; with "escape" that child leaves the BBS's
// process group (setsid) first and writes its pid to "escaped-NODE". It also leaves a file
// "started-NODE" in its working directory.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        pollfd waiting{fd, POLLOUT, 0};
        poll(&waiting, 1, 1000);
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
            std::exit(1);
        }
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string node = argv[1];
    const int fd = std::atoi(argv[2]);
    if (FILE* marker = std::fopen(("started-" + node).c_str(), "w")) {
        std::fclose(marker);
    }
    sendAll(fd, "BBS " + node + "\r\n");
    std::string got;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 300) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    sendAll(fd, "got[" + got + "]\r\n");
    const bool escape = argc > 3 && std::strcmp(argv[3], "escape") == 0;
    const bool keep = escape || (argc > 3 && std::strcmp(argv[3], "keep") == 0);
    if (keep && fork() == 0) {
        if (escape) {
            setsid();
            if (FILE* marker = std::fopen(("escaped-" + node + ".new").c_str(), "w")) {
                std::fprintf(marker, "%d\n", static_cast<int>(getpid()));
                std::fclose(marker);
                std::rename(("escaped-" + node + ".new").c_str(), ("escaped-" + node).c_str());
            }
        }
        sleep(60);
        return 0;
    }
    if (keep || (argc > 3 && std::strcmp(argv[3], "hold") == 0)) {
        sleep(60);
    }
    return 0;
}
