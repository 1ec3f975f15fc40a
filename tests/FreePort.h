#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>

#include "platform/UniqueFd.h"

namespace testing_support {

// The ports the system hands out by itself, for a bind to port 0 and for the
// local end of every outgoing connection.
struct EphemeralPorts {
    unsigned low = 32768;
    unsigned high = 60999;
};

inline EphemeralPorts ephemeralPorts() {
    EphemeralPorts ports;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ports.low >> ports.high;
    return ports;
}

// A port that nothing listens on right now, that no other test process has
// been given, and that the system never hands out by itself: tests run side by
// side, and a port taken from the system's own range can become another test's
// client end, or its listener on port 0, between the choice and the bind.
// Each port given out stays claimed, by a lock on its byte of one shared file,
// until the process that took it ends.
inline std::uint16_t freePort() {
    static std::mutex lock;
    static std::set<std::uint16_t>& mine = *new std::set<std::uint16_t>();
    static const int claims =
        ::open("/tmp/vorntelsrv-e2e-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    static const EphemeralPorts system = ephemeralPorts();
    const std::lock_guard guard(lock);

    // Below the system's range where there is room, above it otherwise.
    const unsigned first = system.low > 12000 ? 10000 : system.high + 1;
    const unsigned last = system.low > 12000 ? system.low - 1 : 65535;
    if (first > last) {
        throw std::runtime_error("no port outside the system's own range");
    }
    const unsigned count = last - first + 1;
    // Processes start at different places so that they seldom try the same ports.
    unsigned next = std::random_device{}() % count;
    for (unsigned tried = 0; tried < count; ++tried, next = (next + 1) % count) {
        const auto port = static_cast<std::uint16_t>(first + next);
        if (mine.count(port) != 0) {
            continue;
        }
        struct flock claim {};
        claim.l_type = F_WRLCK;
        claim.l_whence = SEEK_SET;
        claim.l_start = port;
        claim.l_len = 1;
        if (claims >= 0 && ::fcntl(claims, F_OFD_SETLK, &claim) != 0) {
            continue;
        }
        platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            continue;  // another program's; the claim stays, so nobody tries it again
        }
        mine.insert(port);
        return port;
    }
    throw std::runtime_error("no free port that no other test holds");
}

// A port below 1024 that nothing listens on now: the ones given first, then
// 1000 down to 601. Tests that take one hold LowPortLock from the choice
// until their server has gone.
inline std::optional<std::uint16_t> freeLowPort(std::initializer_list<std::uint16_t> first = {}) {
    const auto bindable = [](std::uint16_t port) {
        platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    };
    for (const std::uint16_t port : first) {
        if (bindable(port)) {
            return port;
        }
    }
    for (std::uint16_t port = 1000; port > 600; --port) {
        if (bindable(port)) {
            return port;
        }
    }
    return std::nullopt;
}

}  // namespace testing_support
