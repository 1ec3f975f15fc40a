// The BBS of the soak test. It tells the caller its node and process id, then
// does what the caller's next line asks, so that every caller chooses the kind
// of BBS it meets:
//   exit        answers "bye" and exits at once
//   abort       crashes (SIGABRT)
//   ignoreterm  ignores SIGTERM and runs until the caller hangs up
//   fork        leaves a grandchild that keeps the socket, and exits
//   hold        runs until the caller hangs up
//   echo TEXT   answers TEXT and exits (a caller that typed ahead sends it
//               with its first line, in one write)
// Anything else (a flood, no line within 5 s, a hang-up) ends it.
//   SoakBbs <fd> <node>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int CommandWaitMs = 5000;
constexpr int LongestHoldMs = 120000;

void say(int fd, const std::string& text) {
    const std::string line = text + "\r\n";
    // The inherited socket is non-blocking; short lines fit its buffer.
    static_cast<void>(::send(fd, line.data(), line.size(), MSG_NOSIGNAL));
}

std::string readCommand(int fd) {
    std::string line;
    char byte = 0;
    while (line.size() < 4096) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, CommandWaitMs) <= 0) {
            return {};
        }
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got <= 0) {
            return {};
        }
        if (byte == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        line.push_back(byte);
    }
    return {};
}

void waitForHangUp(int fd, int longestMs) {
    pollfd hangUp{fd, POLLRDHUP, 0};
    static_cast<void>(::poll(&hangUp, 1, longestMs));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const int fd = std::atoi(argv[1]);
    say(fd, std::string("ready ") + argv[2] + " " + std::to_string(::getpid()));
    const std::string command = readCommand(fd);
    if (command == "exit") {
        say(fd, "bye");
        return 0;
    }
    if (command == "abort") {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::abort();
    }
    if (command == "ignoreterm") {
        ::signal(SIGTERM, SIG_IGN);
        say(fd, "ok");
        waitForHangUp(fd, LongestHoldMs);
        return 0;
    }
    if (command == "fork") {
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            waitForHangUp(fd, 2000);
            _exit(0);
        }
        say(fd, "forked");
        return 0;
    }
    if (command.rfind("echo ", 0) == 0) {
        say(fd, command.substr(5));
        return 0;
    }
    if (command == "hold") {
        say(fd, "ok");
        waitForHangUp(fd, LongestHoldMs);
        return 0;
    }
    return 3;
}
