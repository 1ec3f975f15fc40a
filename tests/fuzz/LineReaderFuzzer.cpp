// The connection's drain against a scripted peer on a real socket pair: the
// peer writes chunks, shuts down or closes (a reset when our own bytes lie
// unread), the connection drains with changing limits, and a stand-in BBS
// reads what is left. Every drain takes exactly the peer's bytes up to and
// including the first LF (or all there are, within the cap), never a byte past
// it; what the BBS reads is exactly the bytes after that; errors come only
// after the peer closed.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/TcpConnection.h"

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::abort();
    }
    const int ours = pair[0];
    platform::SocketBinding binding;
    binding.handle = ours;
    platform::TcpConnection connection{platform::UniqueFd(ours), binding};
    platform::UniqueFd peer(pair[1]);

    std::string pending;  // sent by the peer, not yet taken by a drain or the BBS
    bool peerShut = false;
    bool closed = false;      // the connection has closed its socket
    bool streamOver = false;  // the BBS saw the stream's end or its reset
    int oursUnread = 0;       // lines we wrote that the peer never reads

    using End = platform::DrainResult::End;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 6)) {
            case 0:
            case 1: {
                const std::string chunk = input.ConsumeRandomLengthString(300);
                if (!peerShut && !chunk.empty()) {
                    const ssize_t n =
                        ::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        pending.append(chunk, 0, static_cast<std::size_t>(n));
                    }
                }
                break;
            }
            case 2: {
                platform::DrainLimits limits;
                limits.maxBytes = input.ConsumeIntegralInRange<std::size_t>(0, 700);
                limits.maxTotal = std::chrono::seconds(5);
                const std::size_t lineFeed = pending.find('\n');
                const std::size_t upToLine =
                    lineFeed == std::string::npos ? pending.size() : lineFeed + 1;
                const std::size_t expected = std::min(upToLine, limits.maxBytes);
                const bool ends = lineFeed != std::string::npos || expected == limits.maxBytes;
                if (streamOver) {
                    break;  // a reset the BBS has taken: the drain would see it too
                }
                try {
                    const platform::DrainResult drained =
                        connection.drainFirstLine(std::chrono::milliseconds(0), limits);
                    check(!closed, "a closed connection drains nothing");
                    check(drained.bytes == expected,
                          "the drain takes the bytes up to the first LF");
                    if (expected == limits.maxBytes &&
                        (lineFeed == std::string::npos || lineFeed + 1 > limits.maxBytes)) {
                        check(drained.end == End::ByteCap, "a full cap ends the drain");
                    } else if (lineFeed != std::string::npos) {
                        check(drained.end == End::Line, "a line feed ends the drain");
                    } else {
                        check(drained.end == End::Pause, "a quiet wait ends the drain");
                        check(!peerShut, "a closed peer's last bytes end in ConnectionClosed");
                    }
                    pending.erase(0, drained.bytes);
                } catch (const platform::ConnectionClosed&) {
                    check(closed || (peerShut && !ends), "an end only after the peer closed");
                    if (!closed) {
                        pending.erase(0, expected);
                    }
                    closed = true;
                } catch (const std::system_error&) {
                    check(!ends, "no error while a line is there");
                    check(peerShut && oursUnread > 0, "an error only on a reset");
                    closed = true;
                }
                break;
            }
            case 3:
                if (!peerShut) {
                    ::shutdown(peer.get(), SHUT_WR);
                    peerShut = true;
                }
                break;
            case 4:
                if (!closed && !peerShut && oursUnread < 64) {
                    try {
                        connection.writeLine("x");
                        ++oursUnread;
                    } catch (const std::exception&) {
                        check(false, "a write to an open peer fails");
                    }
                }
                break;
            case 5:
                peer.reset();
                peerShut = true;
                break;
            case 6: {
                // The BBS reads the rest: exactly what the drains left.
                if (closed || streamOver) {
                    break;
                }
                char buffer[1024];
                const ssize_t n = ::recv(ours, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    check(pending.compare(0, static_cast<std::size_t>(n), buffer,
                                          static_cast<std::size_t>(n)) == 0,
                          "the BBS gets the caller's bytes after the drained ones");
                    pending.erase(0, static_cast<std::size_t>(n));
                } else if (n == 0) {
                    check(peerShut && pending.empty(), "the BBS sees the end after every byte");
                } else if (errno == EAGAIN) {
                    check(pending.empty(), "nothing the caller sent is missing");
                } else {
                    check(peerShut && oursUnread > 0, "an error only on a reset");
                    streamOver = true;
                }
                break;
            }
        }
    }
    return 0;
}
