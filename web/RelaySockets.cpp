#include "web/RelaySockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "platform/SystemError.h"

namespace web {
namespace {

constexpr auto AcceptTime = std::chrono::seconds(2);
constexpr int MaxStrangers = 16;

sockaddr_in LocalAddress(int Fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        platform::throwSystemError("getsockname");
    }
    return address;
}

bool SameEndpoint(const sockaddr_in& A, const sockaddr_in& B) {
    return A.sin_family == B.sin_family && A.sin_port == B.sin_port &&
           A.sin_addr.s_addr == B.sin_addr.s_addr;
}

}  // namespace

TRelaySockets OpenRelaySockets() {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) {
        platform::throwSystemError("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        platform::throwSystemError("bind");
    }
    if (::listen(listener.get(), MaxStrangers) != 0) {
        platform::throwSystemError("listen");
    }
    return ConnectRelaySockets(listener.get());
}

TRelaySockets ConnectRelaySockets(int Listener) {
    const sockaddr_in listening = LocalAddress(Listener);

    TRelaySockets sockets;
    sockets.Relay.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sockets.Relay.valid()) {
        platform::throwSystemError("socket");
    }
    if (::connect(sockets.Relay.get(), reinterpret_cast<const sockaddr*>(&listening),
                  sizeof listening) != 0 &&
        errno != EINPROGRESS) {
        platform::throwSystemError("connect");
    }
    const sockaddr_in ours = LocalAddress(sockets.Relay.get());

    const auto deadline = std::chrono::steady_clock::now() + AcceptTime;
    for (int strangers = 0; !sockets.Bbs.valid();) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        platform::UniqueFd accepted(platform::retryOnEintr([&] {
            return ::accept4(Listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        }));
        if (accepted.valid()) {
            if (length == sizeof peer && SameEndpoint(peer, ours)) {
                sockets.Bbs = std::move(accepted);
            } else if (++strangers > MaxStrangers) {
                platform::throwSystemError("accept4", ECONNREFUSED);
            }
            continue;  // a stranger's connection goes as it came
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            platform::throwSystemError("accept4");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            platform::throwSystemError("accept4", ETIMEDOUT);
        }
        pollfd waiting{Listener, POLLIN, 0};
        platform::retryOnEintr([&] { return ::poll(&waiting, 1, static_cast<int>(left.count())); });
    }

    // The connect has completed once its peer was accepted; check that it
    // reached our listener and nothing else.
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(sockets.Relay.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        !SameEndpoint(peer, listening)) {
        platform::throwSystemError("getpeername", ECONNREFUSED);
    }
    // Keystrokes go one by one; Nagle's wait would add a delayed ACK to each echo.
    const int one = 1;
    ::setsockopt(sockets.Relay.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sockets;
}

}  // namespace web
