#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace door {

// What the command line asks for:
//   vorn-door [--cp437] [--idle SECONDS] [--grace SECONDS] SOCKET -- PROGRAM [ARGUMENT...]
struct DoorOptions {
    int socket = -1;
    std::vector<std::string> command;  // the program and its arguments
    bool cp437 = false;
    std::chrono::seconds idle{0};   // 0: no idle limit
    std::chrono::seconds grace{3};  // from SIGHUP to SIGKILL when the caller has gone
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

DoorOptions parseDoorOptions(const std::vector<std::string>& arguments);

// Throws UsageError unless `fd` is a connected stream socket.
void checkCallerSocket(int fd);

inline constexpr const char* kDoorUsage =
    "usage: vorn-door [--cp437] [--idle SECONDS] [--grace SECONDS] SOCKET -- PROGRAM "
    "[ARGUMENT...]\n"
    "  as the node server's Command Line: vorn-door %H -- /usr/games/nethack-console\n";

}  // namespace door
