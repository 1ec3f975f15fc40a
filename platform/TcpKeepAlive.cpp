/*
 * Splits one time budget in seconds into TCP keepalive settings, then puts them on a socket; a
 * budget of 0 or less yields all zeros, which the second step skips.
 */
#include "platform/TcpKeepAlive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

constexpr int Probes = 4;
// The kernel's largest idle time and interval, in seconds.
constexpr int LongestKeepAliveTime = 32767;

}  // namespace

TcpKeepAlive TcpKeepAlive::within(int seconds) noexcept {
    TcpKeepAlive keepAlive;
    if (seconds <= 0) {
        return keepAlive;
    }
    seconds = std::clamp(seconds, 2, LongestKeepAliveTime);
    keepAlive.idleSeconds = std::max(1, seconds / 2);
    keepAlive.probes = Probes;
    // Rounds down, so 60 gives 30 s idle and 4 probes 7 s apart, 58 s in all; for 2 the floor of 1
    // s applies, as 1 / 4 would be 0.
    keepAlive.intervalSeconds = std::max(1, (seconds - keepAlive.idleSeconds) / Probes);
    keepAlive.userTimeoutMs = static_cast<unsigned>(seconds) * 1000U;
    return keepAlive;
}

int applyTcpKeepAlive(int fd, const TcpKeepAlive& keepAlive) noexcept {
    if (!keepAlive.on()) {
        return 0;
    }
    const int one = 1;
    const auto set = [fd](int level, int name, const auto& value) {
        return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
    };
    // SO_KEEPALIVE comes last, so a time that is refused leaves it as it was; || stops at the
    // first failure, whose errno is returned.
    if (!set(IPPROTO_TCP, TCP_KEEPIDLE, keepAlive.idleSeconds) ||
        !set(IPPROTO_TCP, TCP_KEEPINTVL, keepAlive.intervalSeconds) ||
        !set(IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes) ||
        !set(IPPROTO_TCP, TCP_USER_TIMEOUT, keepAlive.userTimeoutMs) ||
        !set(SOL_SOCKET, SO_KEEPALIVE, one)) {
        return errno;
    }
    return 0;
}

}  // namespace platform
