#pragma once

namespace platform {

// How long a silent connection whose peer has vanished (a phone off the
// network, a NAT that forgot it) may last: TCP keepalive probes after
// idleSeconds of silence, every intervalSeconds, probes of them; and
// TCP_USER_TIMEOUT, which also ends a connection whose sent data stay
// unacknowledged that long. Off when seconds is 0.
struct TcpKeepAlive {
    int idleSeconds = 0;
    int intervalSeconds = 0;
    int probes = 0;
    unsigned userTimeoutMs = 0;

    bool on() const noexcept { return idleSeconds > 0; }

    // A dead peer found within about `seconds` (at least 2): half of it silent,
    // the other half four probes. 0 gives off.
    static TcpKeepAlive within(int seconds) noexcept;
};

// Turns keepalive on with these times (or does nothing when off). 0, or the
// errno of the setsockopt that failed.
int applyTcpKeepAlive(int fd, const TcpKeepAlive& keepAlive) noexcept;

}  // namespace platform
