#include "platform/TcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Deadline.h"
#include "platform/SystemError.h"

namespace platform {

namespace {

// An IPv4 or IPv6 address and its port; nothing for another family.
void describe(const sockaddr_storage& address, std::string& text, std::uint16_t& port) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer);
        port = ntohs(in6.sin6_port);
    } else {
        return;
    }
    text = buffer;
}

}  // namespace

SocketBinding SocketBinding::fromAcceptedSocket(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        peer = {};
    }
    return fromAcceptedSocket(fd, peer);
}

SocketBinding SocketBinding::fromAcceptedSocket(int fd, const sockaddr_storage& peer) {
    SocketBinding binding;
    binding.handle = fd;
    describe(peer, binding.peerAddress, binding.peerPort);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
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
    const int fd = socket_.get();  // only this thread closes it
    if (fd < 0) {
        throw ConnectionClosed("write on a closed connection");
    }
    // The text and its line end in one send, without a copy: a line needs no
    // memory, so that a caller still hears its greeting or BUSY where an
    // allocation fails (an address-space limit).
    static constexpr char LineEnd[] = {'\r', '\n'};
    const std::size_t total = text.size() + sizeof LineEnd;
    std::size_t sent = 0;
    while (sent < total) {
        iovec parts[2];
        msghdr message{};
        message.msg_iov = parts;
        if (sent < text.size()) {
            parts[0] = {const_cast<char*>(text.data() + sent), text.size() - sent};
            parts[1] = {const_cast<char*>(LineEnd), sizeof LineEnd};
            message.msg_iovlen = 2;
        } else {
            const std::size_t endSent = sent - text.size();
            parts[0] = {const_cast<char*>(LineEnd + endSent), sizeof LineEnd - endSent};
            message.msg_iovlen = 1;
        }
        const ssize_t n = retryOnEintr([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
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

namespace {

// The connection's socket as the drain's source; fd stays ours meanwhile,
// since only the owner's thread closes it.
class SocketDrainSource : public DrainSource {
public:
    explicit SocketDrainSource(int fd) : fd_(fd) {}

    ssize_t peek(char* buffer, std::size_t size) override {
        return retryOnEintr([&] { return ::recv(fd_, buffer, size, MSG_PEEK | MSG_DONTWAIT); });
    }
    ssize_t take(char* buffer, std::size_t size) override {
        return retryOnEintr([&] { return ::recv(fd_, buffer, size, MSG_DONTWAIT); });
    }
    bool wait(std::chrono::milliseconds timeout) override {
        pollfd waiting{fd_, POLLIN, 0};
        const int ready =
            retryOnEintr([&] { return ::poll(&waiting, 1, static_cast<int>(timeout.count())); });
        if (ready < 0) {
            throwSystemError("poll");
        }
        return ready > 0;
    }

private:
    int fd_;
};

}  // namespace

template <typename Read>
auto TcpConnection::readClosingOnFailure(Read read) {
    const int fd = socket_.get();  // only this thread closes it
    if (fd < 0) {
        throw ConnectionClosed("read on a closed connection");
    }
    SocketDrainSource source(fd);
    try {
        return read(source);
    } catch (const std::bad_alloc&) {
        throw;  // the machine is short, not the stream: the caller can still hear BUSY
    } catch (...) {
        // The stream has ended or failed: nothing more comes from it.
        std::lock_guard lock(fdMutex_);
        closeLocked();
        throw;
    }
}

DrainResult TcpConnection::drainFirstLine(std::chrono::milliseconds waitTimeout,
                                          const DrainLimits& limits) {
    return readClosingOnFailure(
        [&](DrainSource& source) { return platform::drainFirstLine(source, waitTimeout, limits); });
}

ProxyHeaderRead TcpConnection::readProxyHeader(std::chrono::milliseconds limit) {
    return readClosingOnFailure(
        [&](DrainSource& source) { return platform::readProxyHeader(source, limit); });
}

void TcpConnection::setBinding(SocketBinding binding) {
    binding_ = std::move(binding);
}

void TcpConnection::reset() noexcept {
    std::lock_guard lock(fdMutex_);
    if (socket_.valid()) {
        const linger abortive{1, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        closeLocked();
    }
}

void TcpConnection::disconnect(std::chrono::milliseconds lingerTime) noexcept {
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
    const auto until = std::chrono::steady_clock::now() + lingerTime;
    char dropped[4096];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (retryOnEintr([&] { return ::poll(&waiting, 1, pollTimeoutUntil(until)); }) <= 0) {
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
