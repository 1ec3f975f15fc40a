#include "platform/TcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/SystemError.h"

namespace platform {

const char* drainEndName(DrainResult::End end) noexcept {
    switch (end) {
        case DrainResult::End::Line:
            return "line";
        case DrainResult::End::Pause:
            return "pause";
        case DrainResult::End::ByteCap:
            return "bytes";
        case DrainResult::End::TimeCap:
            return "time";
    }
    return "pause";
}

namespace {

void describe(const sockaddr_in& address, std::string& text, std::uint16_t& port) {
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
    text = buffer;
    port = ntohs(address.sin_port);
}

}  // namespace

SocketBinding SocketBinding::fromAcceptedSocket(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        peer = {};
    }
    return fromAcceptedSocket(fd, peer);
}

SocketBinding SocketBinding::fromAcceptedSocket(int fd, const sockaddr_in& peer) {
    SocketBinding binding;
    binding.handle = fd;
    if (peer.sin_family == AF_INET) {
        describe(peer, binding.peerAddress, binding.peerPort);
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
        describe(address, binding.localAddress, binding.localPort);
    }
    return binding;
}

TcpConnection::TcpConnection(UniqueFd socket, SocketBinding binding)
    : socket_(std::move(socket)), binding_(std::move(binding)) {}

TcpConnection::~TcpConnection() {
    disconnect();
}

bool TcpConnection::connected() const {
    std::lock_guard lock(fdMutex_);
    return socket_.valid();
}

void TcpConnection::writeLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 2);
    line.append(text).append("\r\n");
    const int fd = socket_.get();  // only this thread closes it
    if (fd < 0) {
        throw ConnectionClosed("write on a closed connection");
    }
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = retryOnEintr(
            [&] { return ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL); });
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The socket is non-blocking once the handler has switched it;
            // a stop's shutdown() wakes this wait with an error.
            pollfd waiting{fd, POLLOUT, 0};
            retryOnEintr([&] { return ::poll(&waiting, 1, 1000); });
            continue;
        }
        const int error = errno;
        std::lock_guard lock(fdMutex_);
        closeLocked();
        throwSystemError("send", error);
    }
}

DrainResult TcpConnection::drainFirstLine(std::chrono::milliseconds waitTimeout,
                                          const DrainLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    DrainResult result;
    // Allocated when bytes come and freed when the drain ends: a caller that
    // stays online holds no buffer of ours.
    std::unique_ptr<char[]> buffer;
    for (;;) {
        const int fd = socket_.get();  // only this thread closes it
        if (fd < 0) {
            throw ConnectionClosed("read on a closed connection");
        }
        if (result.bytes >= limits.maxBytes) {
            result.end = DrainResult::End::ByteCap;
            return result;
        }
        if (std::chrono::steady_clock::now() - started >= limits.maxTotal) {
            result.end = DrainResult::End::TimeCap;
            return result;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = retryOnEintr(
            [&] { return ::poll(&waiting, 1, static_cast<int>(waitTimeout.count())); });
        if (ready == 0) {
            result.end = DrainResult::End::Pause;
            return result;
        }
        if (ready < 0) {
            throwSystemError("poll");
        }
        if (!buffer) {
            buffer.reset(new char[RecvBufferSize]);
        }
        // A look first: bytes past the line feed must stay in the socket.
        const std::size_t room = std::min(RecvBufferSize, limits.maxBytes - result.bytes);
        const ssize_t seen =
            retryOnEintr([&] { return ::recv(fd, buffer.get(), room, MSG_PEEK | MSG_DONTWAIT); });
        if (seen <= 0) {
            if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            failReceive(seen);
        }
        const void* lineFeed = std::memchr(buffer.get(), '\n', static_cast<std::size_t>(seen));
        const std::size_t wanted =
            lineFeed != nullptr
                ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - buffer.get()) + 1
                : static_cast<std::size_t>(seen);
        // The bytes looked at are queued, so this takes exactly them.
        const ssize_t taken =
            retryOnEintr([&] { return ::recv(fd, buffer.get(), wanted, MSG_DONTWAIT); });
        if (taken <= 0) {
            if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            failReceive(taken);
        }
        result.bytes += static_cast<std::size_t>(taken);
        if (lineFeed != nullptr && static_cast<std::size_t>(taken) == wanted) {
            result.end = DrainResult::End::Line;
            return result;
        }
    }
}

void TcpConnection::failReceive(ssize_t result) {
    const int error = errno;
    {
        std::lock_guard lock(fdMutex_);
        closeLocked();
    }
    if (result == 0) {
        throw ConnectionClosed("connection closed by peer");
    }
    throwSystemError("recv", error);
}

void TcpConnection::disconnect() noexcept {
    int fd = -1;
    {
        std::lock_guard lock(fdMutex_);
        if (!socket_.valid()) {
            return;
        }
        fd = socket_.get();
        ::shutdown(fd, SHUT_WR);
    }
    // Without the lock, so that shutdownStream() can end the wait; only this
    // thread closes the socket, so fd stays ours meanwhile.
    const auto until = std::chrono::steady_clock::now() + LingerTime;
    char dropped[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || retryOnEintr([&] {
                                     return ::poll(&waiting, 1, static_cast<int>(left.count()));
                                 }) <= 0) {
            break;
        }
        const ssize_t n =
            retryOnEintr([&] { return ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT); });
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
    }
    std::lock_guard lock(fdMutex_);
    closeLocked();
}

void TcpConnection::shutdownStream() noexcept {
    std::lock_guard lock(fdMutex_);
    if (socket_.valid()) {
        ::shutdown(socket_.get(), SHUT_RDWR);
    }
}

void TcpConnection::closeLocked() noexcept {
    socket_.reset();
}

}  // namespace platform
