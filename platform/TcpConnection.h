#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace platform {

// What the accept learned about a connection: taken once, at accept time.
struct SocketBinding {
    int handle = -1;
    std::string peerAddress;  // dotted decimal
    std::uint16_t peerPort = 0;
    std::string localAddress;
    std::uint16_t localPort = 0;

    static SocketBinding fromAcceptedSocket(int fd);
};

// The peer closed its side, or a read found the connection already closed.
class ConnectionClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds a line read as a whole; reaching either ends the read the way a quiet
// wait does, so a caller that floods without a line feed cannot hold it forever.
struct ReadLineLimits {
    std::size_t maxBuffered = 64 * 1024;
    std::chrono::milliseconds maxTotal{2000};
};

// One accepted TCP connection with line I/O and an input buffer. Used by its
// own thread, except shutdownStream(), which any thread may call to end the
// caller's stream while the owner keeps the descriptor.
class TcpConnection {
public:
    static constexpr std::size_t RecvBufferSize = 32768;

    TcpConnection(UniqueFd socket, SocketBinding binding);
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    const SocketBinding& binding() const noexcept { return binding_; }
    bool connected() const;

    // Sends text + CR LF completely (waiting while a non-blocking socket is
    // full). Throws std::system_error when the send fails.
    void writeLine(std::string_view text);

    // Reads up to and including the first LF. Each wait for more bytes lasts
    // at most waitTimeout; a quiet wait (or reaching the limits) ends the read
    // with an empty line and leaves the buffer as it is. Throws
    // ConnectionClosed at end of stream or on a closed connection, and
    // std::system_error on a receive error (the connection is then closed).
    std::string readLine(std::chrono::milliseconds waitTimeout, const ReadLineLimits& limits = {});

    // Bytes taken from the socket but not consumed by a read.
    std::size_t bufferedBytes() const noexcept { return inputSize_; }

    // shutdown(SHUT_WR) then close, exactly once; later calls do nothing.
    void disconnect() noexcept;

    // shutdown(SHUT_RDWR) without closing: wakes the owner and ends the
    // caller's stream. Safe against a concurrent disconnect().
    void shutdownStream() noexcept;

private:
    void closeLocked() noexcept;
    void receiveInto(std::size_t maxBytes);

    mutable std::mutex fdMutex_;  // guards socket_ against shutdownStream()
    UniqueFd socket_;
    SocketBinding binding_;
    // Allocated on the first receive, so that a quiet caller costs no buffer.
    std::unique_ptr<char[]> input_;
    std::size_t inputCapacity_ = 0;
    std::size_t inputSize_ = 0;
};

}  // namespace platform
