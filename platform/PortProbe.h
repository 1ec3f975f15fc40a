#pragma once

#include <cstdint>

#include "platform/IpNetwork.h"
#include "platform/ListenSocket.h"

namespace platform {

// Whether a listener could take the TCP port on the address now (every IPv4
// address unless told), bound as the server's listener binds it: 0, or the
// errno value of the step that failed (EADDRINUSE while another socket
// listens there, EACCES for a port below 1024 without the capability,
// EADDRNOTAVAIL for an address the machine does not have). Holds nothing after.
int probeListeningPort(std::uint16_t port, const IpAddress& address = AnyIpv4Address,
                       bool freeBind = false);

}  // namespace platform
