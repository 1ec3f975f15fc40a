#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/FirstLineDrain.h"
#include "platform/ProxyHeader.h"
#include "platform/UniqueFd.h"

namespace platform {

// What the accept learned about a connection: taken once, at accept time.
struct SocketBinding {
    int handle = -1;
    std::string peerAddress;  // as inet_ntop writes it: dotted decimal, or IPv6 text
    std::uint16_t peerPort = 0;
    std::string localAddress;
    std::uint16_t localPort = 0;

    static SocketBinding fromAcceptedSocket(int fd);
    // With the peer as accept named it, which outlives a caller's reset.
    static SocketBinding fromAcceptedSocket(int fd, const sockaddr_storage& peer);
};

// One accepted TCP connection with line I/O. Used by its
// own thread, except shutdownStream(), which any thread may call to end the
// caller's stream while the owner keeps the descriptor.
class TcpConnection {
public:
    TcpConnection(UniqueFd socket, SocketBinding binding);
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    const SocketBinding& binding() const noexcept { return binding_; }
    // From now on the connection is the caller that a relay's header named,
    // on the same socket. Only the owner's thread reads the binding.
    void setBinding(SocketBinding binding);
    bool connected() const;

    // Sends text + CR LF completely (waiting while a non-blocking socket is
    // full). Throws std::system_error when the send fails.
    void writeLine(std::string_view text);

    // platform::drainFirstLine on the socket: it looks at the bytes with
    // MSG_PEEK before taking them, so nothing past the first line feed leaves
    // the socket. Throws ConnectionClosed at end of stream or on a closed
    // connection, and std::system_error on a receive error (the connection is
    // then closed either way).
    DrainResult drainFirstLine(std::chrono::milliseconds waitTimeout,
                               const DrainLimits& limits = {});

    // platform::readProxyHeader on the socket: exactly the header's bytes
    // leave it. Throws, and closes the connection, as drainFirstLine does.
    ProxyHeaderRead readProxyHeader(std::chrono::milliseconds limit);

    // How long a disconnect waits at most for the caller to close its side.
    static constexpr std::chrono::milliseconds LingerTime{2000};

    // Ends the stream (shutdown(SHUT_WR)), then reads and drops what the
    // caller still sends until it closes too, the stream fails or lingerTime
    // passes, then closes, exactly once; later calls do nothing. Closing with
    // unread input would reset the connection, and the kernel would throw
    // away what the BBS wrote last and the caller has not received yet.
    // shutdownStream() ends the wait at once.
    void disconnect(std::chrono::milliseconds lingerTime = LingerTime) noexcept;

    // Closes at once with a reset, for a connection that is refused before a
    // byte has been said to it: nothing lingers. Later calls do nothing.
    void reset() noexcept;

    // shutdown(SHUT_RDWR) without closing: wakes the owner and ends the
    // caller's stream. Safe against a concurrent disconnect().
    void shutdownStream() noexcept;

private:
    void closeLocked() noexcept;
    // Runs a read of the socket; the stream has ended or failed when it throws.
    template <typename Read>
    auto readClosingOnFailure(Read read);

    mutable std::mutex fdMutex_;  // guards socket_ against shutdownStream()
    UniqueFd socket_;
    SocketBinding binding_;
};

}  // namespace platform
