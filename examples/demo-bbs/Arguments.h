#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace demobbs {

// A command line or environment this program cannot run with; its text is
// meant for the person who set up the command line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Arguments {
    int node = 0;
    int socket = -1;
};

// `demo-bbs NODE SOCKET`, as the node server's `%N %H`. Throws UsageError.
Arguments parseArguments(int argc, const char* const argv[]);

// Checks that `fd` is a connected stream socket and returns the caller's
// address as text, such as "127.0.0.1 port 40312". Throws UsageError.
std::string callerAddressOf(int fd);

// The caller as the node server names it in the environment (TCPREMOTEIP,
// and TCPREMOTEPORT where known), such as "2001:db8::7 port 4711": the real
// caller's address also for a web caller, whose socket is the server's relay.
// Nothing when the server gave no address.
std::optional<std::string> callerAddressFromEnvironment(const char* ip, const char* port);

// How long a caller may stay silent: `value` in seconds (the environment's
// DEMO_BBS_IDLE_SECONDS) or five minutes when unset. Throws UsageError.
std::chrono::seconds idleLimit(const char* value);

}  // namespace demobbs
