#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Children that outlived the server that started them, found again by a mark
// in their environment. The guardian ends them when the server dies; this is
// for when both died at once (a kill of every process of the program), so that
// the next start of the same installation does not hand out a node whose BBS
// still runs.

// The variable that carries the mark: "PID.STARTTIME:INSTALLATION".
inline constexpr const char* ServerMarkVariable = "VORNTELSRV_SERVER";

// Puts this process's mark into its environment, so that every child started
// from now on inherits it, and their children too. installation tells this
// server's processes from another installation's (the settings file's path).
// Call it before any thread exists (setenv).
void markChildrenAsOurs(const std::string& installation);

struct Orphan {
    pid_t pid = -1;
    pid_t server = -1;    // the dead server that started it
    std::string program;  // its name, as /proc/PID/comm gives it
    int error = 0;        // why it could not be ended, or 0
};

// Ends every process whose mark names this installation and a server that no
// longer runs (with the process group it leads), and says what it found.
// Processes it may not read are not ours to judge, and are passed over; so is
// a program of our own started from a marked environment.
std::vector<Orphan> endOrphans(const std::string& installation);

}  // namespace platform
