#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Deadline.h"
#include "platform/UniqueFd.h"

namespace testing_support {

// A caller connected to 127.0.0.1:port with a blocking socket.
inline platform::UniqueFd connectCaller(std::uint16_t port, int receiveBuffer = 0) {
    platform::UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!caller.valid()) {
        throw std::runtime_error("caller socket");
    }
    if (receiveBuffer > 0) {
        ::setsockopt(caller.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("caller connect");
    }
    return caller;
}

// A caller connected to 127.0.0.1:port from another loopback address (every
// 127.x.y.z is this machine), so that a server sees a caller of its own address.
inline platform::UniqueFd connectCallerFrom(const char* from, std::uint16_t port) {
    platform::UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!caller.valid() || ::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(caller.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error(std::string("caller socket from ") + from);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("caller connect from ") + from);
    }
    return caller;
}

// "127.0.0.1:PORT" of a connected socket's own end, as the server logs its peer.
inline std::string localAddressOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Up to `count` bytes; fewer when the stream ends or the time runs out.
inline std::string readExactly(int fd, std::size_t count, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string received;
    char buffer[65536];
    while (received.size() < count) {
        const int left = platform::pollTimeoutUntil(deadline);
        pollfd waiting{fd, POLLIN, 0};
        if (left == 0 || ::poll(&waiting, 1, left) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - received.size()), 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// What arrives until it holds `text` (or the stream ends, or the time runs out).
inline std::string readUntil(int fd, std::string_view text, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string received;
    char buffer[65536];
    while (received.find(text) == std::string::npos) {
        const int left = platform::pollTimeoutUntil(deadline);
        pollfd waiting{fd, POLLIN, 0};
        if (left == 0 || ::poll(&waiting, 1, left) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// Whether the peer has ended the stream (read gives 0 or an error) within the time.
inline bool streamEnds(int fd, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        const int left = platform::pollTimeoutUntil(deadline);
        pollfd waiting{fd, POLLIN, 0};
        if (left == 0 || ::poll(&waiting, 1, left) <= 0) {
            return false;
        }
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return true;
        }
    }
}

// Whether the peer ended the stream (an orderly end or a reset) before sending
// a single byte, within the time.
inline bool endsUnanswered(int fd, int timeoutMs = 5000) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) <= 0) {
        return false;
    }
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A caller from this machine to address:port; its fd, or the connect's errno.
struct Call {
    platform::UniqueFd fd;
    int error = 0;
};

inline Call callTo(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
        in.sin_port = htons(port);
        length = sizeof in;
    }
    Call call{platform::UniqueFd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    if (::connect(call.fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        call.error = errno;
    }
    return call;
}

// The local port of a connected socket of either family; 0 when none.
inline std::uint16_t localPortOf(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(local).sin_port);
}

}  // namespace testing_support
