#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace testing_support {

// A connected TCP pair over 127.0.0.1: the caller's end and the server's
// accepted end, both close-on-exec.
struct LoopbackPair {
    platform::UniqueFd caller;
    platform::UniqueFd server;

    static LoopbackPair open() {
        platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener.valid() ||
            ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.get(), 1) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback listener");
        }
        LoopbackPair pair;
        pair.caller.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(pair.caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0) {
            throw std::runtime_error("loopback connect");
        }
        pair.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!pair.server.valid()) {
            throw std::runtime_error("loopback accept");
        }
        return pair;
    }
};

inline void sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = platform::retryOnEintr(
            [&] { return ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL); });
        if (n <= 0) {
            throw std::runtime_error("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Everything the peer sends until it ends the stream (or the timeout passes).
// With a time-out set, a signal or a stop of this process interrupts the
// receive instead of restarting it (signal(7)).
inline std::string readUntilEnd(int fd, int timeoutMs = 10000) {
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n =
            platform::retryOnEintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
        if (n <= 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// Makes the next close send a reset instead of an orderly end.
inline void armReset(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

}  // namespace testing_support
