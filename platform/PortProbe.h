#pragma once

#include <cstdint>

namespace platform {

// Whether a listener could take the TCP port on every IPv4 address now, bound
// as the server's listener binds it (SO_REUSEADDR): 0, or the errno value of
// the step that failed (EADDRINUSE while another socket listens there,
// EACCES for a port below 1024 without the capability). Holds nothing after.
int probeListeningPort(std::uint16_t port);

}  // namespace platform
