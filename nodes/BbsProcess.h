#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {
class ChildProcess;
}

namespace nodes {

// Waits at most one slice for the BBS's main thread to end; true once it has.
using TBbsWait = std::function<bool(platform::ChildProcess&, std::chrono::milliseconds)>;

// How a caller's BBS run went, for the handler's next step.
enum class TBbsRun {
    Ended,       // it ran, and has ended or was ended
    NotStarted,  // it could not be started, or the application is terminating
    Shortage,    // the machine had no room for it (tasks, descriptors): the caller is busy
};

// Starts the BBS process for one caller and blocks until its main thread has
// ended or the application is terminating; the process is then killed and
// reaped. Returns at once when it cannot be started, and starts nothing once
// the application is terminating. SocketHandle is the caller's socket, which
// the child inherits under the same number; Node names its console.
TBbsRun RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
               std::uint16_t ShowCommand, int SocketHandle, int Node);
// The same, with the wait for the BBS done by WaitForEnd (a web caller's relay
// works while it waits).
TBbsRun RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
               std::uint16_t ShowCommand, int SocketHandle, int Node, const TBbsWait& WaitForEnd);

}  // namespace nodes
