#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {
class ChildProcess;
}

namespace nodes {

// Waits at most one slice for the BBS's main thread to end; true once it has.
// The application's terminating wakes it early (see TTerminatingFlag).
using TBbsWait = std::function<bool(platform::ChildProcess&, std::chrono::milliseconds)>;

// The caller a BBS is started for, as the log names it: the peer address
// taken from its socket. Empty for none.
struct TBbsCaller {
    std::string Address;
    std::uint16_t Port = 0;
};

// How a caller's BBS run went, for the handler's next step.
enum class TBbsRun {
    Ended,       // it ran, and has ended or was ended
    NotStarted,  // it could not be started, or the application is terminating
    Shortage,    // the machine had no room for it (tasks, descriptors): the caller is busy
};

// What the machine ran short of when a BBS could not be started for it.
enum class TBbsShortage {
    Tasks,        // a process could not be created (EAGAIN, ENOMEM)
    Descriptors,  // no descriptor for a pipe, pidfd, terminal or /dev/null (EMFILE, ENFILE)
    Memory,       // an allocation failed (std::bad_alloc), as under an address-space limit
};

// "tasks", "descriptors" or "memory", as the log gives the reason.
const char* ShortageReason(TBbsShortage Shortage);

// What a caller's BBS is started with.
struct TBbsRequest {
    std::string WorkingDir;   // empty: the server's own
    std::string CommandLine;  // expanded already
    std::uint16_t ShowCommand = 0;
    int SocketHandle = -1;  // the caller's socket, inherited under the same number; -1: none
    int Node = 0;           // names its console and its log lines
    TBbsCaller Caller{};
    // The caller's facts for its environment ("NAME=value", see CallerFacts);
    // whatever the server's own environment holds under those names is left out.
    std::vector<std::string> Facts{};
    // Waits instead of the child's own wait when given (a web caller's relay
    // works while it waits).
    TBbsWait WaitForEnd{};
};

struct TBbsResult {
    TBbsRun Run = TBbsRun::NotStarted;
    // What the machine lacked, when Run is Shortage.
    TBbsShortage Shortage = TBbsShortage::Tasks;
};

// Starts the BBS process for one caller and blocks until its main thread has
// ended or the application is terminating; the process is then killed and
// reaped. Returns at once when it cannot be started, and starts nothing once
// the application is terminating. A console is counted against the task
// limits while it is open; without room for it the BBS runs hidden.
//
// Logs the start (pid, program as found, visibility, and why a console fell
// back to Hidden), why a start failed (reason in words, what was looked for
// and where, the system's error text), and the end (exit code or signal, how
// long it ran).
TBbsResult RunBbs(const TBbsRequest& Request);

// BBS processes that still ran when the application began terminating, and
// were killed for it; for the stop's log line.
int BbsProcessesKilledByTheStop();

}  // namespace nodes
