#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/IpNetwork.h"
#include "platform/UniqueFd.h"

namespace platform {

// Every IPv4 address (0.0.0.0): where a listener listens unless told otherwise.
inline const IpAddress AnyIpv4Address = IpAddress::fromIpv4(0);

// "192.0.2.7:23", or "[2001:db8::7]:23" for IPv6, as the log and --check write them.
std::string formatEndpoint(const IpAddress& address, std::uint16_t port);

// A listening socket that could not be opened: the call that failed with its
// errno, and the address and port it was for.
class ListenError : public std::system_error {
public:
    ListenError(int error, const char* call, std::string endpoint);
    const std::string& endpoint() const noexcept { return endpoint_; }

private:
    std::string endpoint_;
};

struct ListenSocketOptions {
    int backlog = 0;  // 0 or less: the system's largest
    // IP_FREEBIND / IPV6_FREEBIND: binds an address that is not (yet) on any
    // interface, for a listener started before its network is up.
    bool freeBind = false;
};

// A non-blocking, close-on-exec listening TCP socket on address:port, with
// SO_REUSEADDR, so that a restart binds while connections of the last run
// linger (binding still fails while another socket listens there). An IPv6
// address gets an AF_INET6 socket with IPV6_V6ONLY: an IPv4 caller always
// reaches an IPv4 socket. Throws ListenError.
UniqueFd openListenSocket(const IpAddress& address, std::uint16_t port,
                          const ListenSocketOptions& options);

// The port a bound socket has (the system's choice for port 0); 0 on failure.
std::uint16_t boundPort(int fd);

}  // namespace platform
