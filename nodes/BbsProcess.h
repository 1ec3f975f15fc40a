#pragma once

#include <cstdint>
#include <string>

namespace nodes {

// Starts the BBS process for one caller and blocks until its main thread has
// ended or the application is terminating; the process is then killed and
// reaped. Returns at once when it cannot be started, and starts nothing once
// the application is terminating. SocketHandle is the caller's socket, which
// the child inherits under the same number; Node names its console.
void RunBbs(const std::string& WorkingDir, const std::string& CommandLine,
            std::uint16_t ShowCommand, int SocketHandle, int Node);

}  // namespace nodes
