#pragma once

#include <netinet/in.h>
#include <sys/types.h>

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
    // With the peer as accept named it, which outlives a caller's reset.
    static SocketBinding fromAcceptedSocket(int fd, const sockaddr_in& peer);
};

// The peer closed its side, or a read found the connection already closed.
class ConnectionClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds the drain as a whole; reaching either ends it the way a quiet wait
// does, so a caller that floods without a line feed cannot hold it forever.
struct DrainLimits {
    std::size_t maxBytes = 64 * 1024;
    std::chrono::milliseconds maxTotal{2000};
};

// How a drain ended and how many bytes it took off the socket.
struct DrainResult {
    enum class End { Line, Pause, ByteCap, TimeCap };
    End end = End::Pause;
    std::size_t bytes = 0;
};

const char* drainEndName(DrainResult::End end) noexcept;  // line, pause, bytes, time

// One accepted TCP connection with line I/O. Used by its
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

    // Swallows the caller's first line: takes bytes off the socket up to and
    // including the first LF, and never a byte past it, so that whatever the
    // caller typed after it stays in the socket for the BBS. Without a LF it
    // takes what comes until a wait of waitTimeout passes quietly or a limit is
    // reached. Throws ConnectionClosed at end of stream or on a closed
    // connection, and std::system_error on a receive error (the connection is
    // then closed).
    DrainResult drainFirstLine(std::chrono::milliseconds waitTimeout,
                               const DrainLimits& limits = {});

    // How long a disconnect waits at most for the caller to close its side.
    static constexpr std::chrono::milliseconds LingerTime{2000};

    // Ends the stream (shutdown(SHUT_WR)), then reads and drops what the
    // caller still sends until it closes too, the stream fails or LingerTime
    // passes, then closes, exactly once; later calls do nothing. Closing with
    // unread input would reset the connection, and the kernel would throw
    // away what the BBS wrote last and the caller has not received yet.
    // shutdownStream() ends the wait at once.
    void disconnect() noexcept;

    // shutdown(SHUT_RDWR) without closing: wakes the owner and ends the
    // caller's stream. Safe against a concurrent disconnect().
    void shutdownStream() noexcept;

private:
    void closeLocked() noexcept;
    [[noreturn]] void failReceive(ssize_t result);

    mutable std::mutex fdMutex_;  // guards socket_ against shutdownStream()
    UniqueFd socket_;
    SocketBinding binding_;
};

}  // namespace platform
