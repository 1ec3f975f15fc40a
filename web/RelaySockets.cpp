#include "web/RelaySockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/SystemError.h"

namespace web {
namespace {

using TClock = std::chrono::steady_clock;

constexpr auto AcceptTime = std::chrono::seconds(2);
// How long the accepting caller waits on the listener before it looks
// again whether its own end has come.
constexpr auto AcceptSlice = std::chrono::milliseconds(100);
// Bounds one round of accepts under the lock, against a flood of strangers.
constexpr int MaxAcceptsPerRound = 64;

sockaddr_in LocalAddress(int Fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        platform::throwSystemError("getsockname");
    }
    return address;
}

std::uint64_t EndpointOf(const sockaddr_in& Address) {
    return (static_cast<std::uint64_t>(Address.sin_addr.s_addr) << 16) | Address.sin_port;
}

bool SameEndpoint(const sockaddr_in& A, const sockaddr_in& B) {
    return A.sin_family == B.sin_family && EndpointOf(A) == EndpointOf(B);
}

}  // namespace

void TRelayListener::Open() {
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
    if (::listen(listener.get(), SOMAXCONN) != 0) {
        platform::throwSystemError("listen");
    }
    FAddress = LocalAddress(listener.get());
    FListener = std::move(listener);
}

std::uint16_t TRelayListener::Port() const {
    std::lock_guard lock(FLock);
    return FListener.valid() ? ntohs(FAddress.sin_port) : 0;
}

TRelaySockets TRelayListener::Connect() {
    TRelaySockets sockets;
    sockaddr_in listening{};
    {
        std::unique_lock lock(FLock);
        if (!FListener.valid()) {
            Open();
        }
        listening = FAddress;
        sockets.Relay.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!sockets.Relay.valid()) {
            platform::throwSystemError("socket");
        }
        // Connected and entered under the lock, so that no accept can take this
        // connection for a stranger's before it is known.
        if (::connect(sockets.Relay.get(), reinterpret_cast<const sockaddr*>(&listening),
                      sizeof listening) != 0 &&
            errno != EINPROGRESS) {
            platform::throwSystemError("connect");
        }
        sockets.Bbs = AwaitBbsEnd(lock, EndpointOf(LocalAddress(sockets.Relay.get())));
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

platform::UniqueFd TRelayListener::AwaitBbsEnd(std::unique_lock<std::mutex>& Lock, TEndpoint Ours) {
    const auto mine = FWaiting.try_emplace(Ours).first;
    // Left with the lock held, whichever way; an end that comes too late is
    // then a stranger's.
    struct TLeave {
        std::map<TEndpoint, platform::UniqueFd>& Waiting;
        std::map<TEndpoint, platform::UniqueFd>::iterator Mine;
        ~TLeave() { Waiting.erase(Mine); }
    } leave{FWaiting, mine};

    const int listener = FListener.get();
    const auto deadline = TClock::now() + AcceptTime;
    while (!mine->second.valid()) {
        const auto now = TClock::now();
        if (now >= deadline) {
            platform::throwSystemError("accept4", ETIMEDOUT);
        }
        if (FAccepting) {
            FArrived.wait_until(Lock, deadline);
            continue;
        }
        FAccepting = true;
        Lock.unlock();
        const auto wait = std::min<TClock::duration>(deadline - now, AcceptSlice);
        pollfd waiting{listener, POLLIN, 0};
        platform::retryOnEintr([&] {
            return ::poll(
                &waiting, 1,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        });
        Lock.lock();
        FAccepting = false;
        // Whatever the round brings, the others look again, and one of them
        // takes over the listener.
        struct TTellOthers {
            std::condition_variable& Arrived;
            ~TTellOthers() { Arrived.notify_all(); }
        } tellOthers{FArrived};
        AcceptArrivals();
    }
    return std::move(mine->second);
}

void TRelayListener::AcceptArrivals() {
    for (int round = 0; round < MaxAcceptsPerRound; ++round) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        platform::UniqueFd accepted(platform::retryOnEintr([&] {
            return ::accept4(FListener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC);
        }));
        if (!accepted.valid()) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            if (errno == ECONNABORTED) {
                continue;  // gone while queued
            }
            platform::throwSystemError("accept4");
        }
        if (length != sizeof peer || peer.sin_family != AF_INET) {
            continue;
        }
        const auto waiting = FWaiting.find(EndpointOf(peer));
        if (waiting != FWaiting.end() && !waiting->second.valid()) {
            waiting->second = std::move(accepted);
        }
        // Otherwise a stranger's connection, which goes as it came.
    }
}

void TRelaySockets::SendPending(std::string& Pending) const {
    std::size_t sent = 0;
    while (sent < Pending.size()) {
        const ssize_t n = platform::retryOnEintr([&] {
            return ::send(Relay.get(), Pending.data() + sent, Pending.size() - sent,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        sent = Pending.size();  // the BBS's side is gone; nobody will read these
    }
    Pending.erase(0, sent);
    if (Pending.empty()) {
        std::string().swap(Pending);  // a caller that has stopped typing holds no buffer
    }
}

void TRelaySockets::HangUp() {
    if (Relay.valid() && !FHungUp) {
        FHungUp = true;
        ::shutdown(Relay.get(), SHUT_WR);
    }
}

void TRelaySockets::CloseBbs() {
    if (Bbs.valid() && FHungUp) {
        // The browser has gone: nothing the BBS still wrote has anywhere to go.
        const linger abortive{1, 0};
        ::setsockopt(Bbs.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    Bbs.reset();
}

const char* RelayFailureReason(const std::system_error& Error) {
    if (Error.code().category() != std::system_category()) {
        return "relay";
    }
    switch (Error.code().value()) {
        case EMFILE:
        case ENFILE:
            return "descriptors";
        case EADDRINUSE:
        case EADDRNOTAVAIL:
            return "ports";
        case ENOMEM:
        case ENOBUFS:
            return "memory";
        default:
            return "relay";
    }
}

}  // namespace web
