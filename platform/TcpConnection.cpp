#include "platform/TcpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/SystemError.h"

namespace platform {
namespace {

void describe(const sockaddr_in& address, std::string& text, std::uint16_t& port) {
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof buffer);
    text = buffer;
    port = ntohs(address.sin_port);
}

}  // namespace

SocketBinding SocketBinding::fromAcceptedSocket(int fd) {
    SocketBinding binding;
    binding.handle = fd;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
        describe(address, binding.peerAddress, binding.peerPort);
    }
    address = {};
    length = sizeof address;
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

std::string TcpConnection::readLine(std::chrono::milliseconds waitTimeout,
                                    const ReadLineLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (inputSize_ > 0) {
            const char* begin = input_.get();
            const char* lineFeed = static_cast<const char*>(std::memchr(begin, '\n', inputSize_));
            if (lineFeed != nullptr) {
                std::size_t length = static_cast<std::size_t>(lineFeed - begin);
                std::string line(begin,
                                 length > 0 && begin[length - 1] == '\r' ? length - 1 : length);
                const std::size_t consumed = length + 1;
                std::memmove(input_.get(), begin + consumed, inputSize_ - consumed);
                inputSize_ -= consumed;
                if (inputSize_ == 0) {
                    // Nothing held for the rest of a long connection.
                    input_.reset();
                    inputCapacity_ = 0;
                }
                return line;
            }
        }
        const int fd = socket_.get();
        if (fd < 0) {
            throw ConnectionClosed("read on a closed connection");
        }
        if (inputSize_ >= limits.maxBuffered ||
            std::chrono::steady_clock::now() - started >= limits.maxTotal) {
            return {};
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = retryOnEintr(
            [&] { return ::poll(&waiting, 1, static_cast<int>(waitTimeout.count())); });
        if (ready == 0) {
            return {};
        }
        if (ready < 0) {
            throwSystemError("poll");
        }
        receiveInto(std::min(RecvBufferSize, limits.maxBuffered - inputSize_));
    }
}

void TcpConnection::receiveInto(std::size_t maxBytes) {
    if (inputCapacity_ - inputSize_ < maxBytes) {
        const std::size_t capacity = inputSize_ + maxBytes;
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (inputSize_ > 0) {
            std::memcpy(grown.get(), input_.get(), inputSize_);
        }
        input_ = std::move(grown);
        inputCapacity_ = capacity;
    }
    const int fd = socket_.get();
    const ssize_t n =
        retryOnEintr([&] { return ::recv(fd, input_.get() + inputSize_, maxBytes, MSG_DONTWAIT); });
    if (n > 0) {
        inputSize_ += static_cast<std::size_t>(n);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    const int error = errno;
    {
        std::lock_guard lock(fdMutex_);
        closeLocked();
    }
    if (n == 0) {
        throw ConnectionClosed("connection closed by peer");
    }
    throwSystemError("recv", error);
}

void TcpConnection::disconnect() noexcept {
    std::lock_guard lock(fdMutex_);
    if (socket_.valid()) {
        ::shutdown(socket_.get(), SHUT_WR);
        closeLocked();
    }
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
