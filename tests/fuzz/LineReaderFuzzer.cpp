// The connection's line reader against a scripted peer on a real socket pair:
// the peer writes chunks, shuts down or closes (a reset when our own bytes lie
// unread), the reader reads lines with changing limits. Every line read is
// exactly the peer's bytes up to the first LF, nothing is lost or skipped, the
// buffer never grows past the cap, and errors come only after the peer closed.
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
    platform::SocketBinding binding;
    binding.handle = pair[0];
    platform::TcpConnection reader{platform::UniqueFd(pair[0]), binding};
    platform::UniqueFd peer(pair[1]);

    std::string sent;          // every byte the peer wrote
    std::size_t consumed = 0;  // of those, the ones returned as lines
    bool peerShut = false;     // the peer will write no more
    bool readerClosed = false;
    int oursUnread = 0;  // lines we wrote that the peer never reads

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 5)) {
            case 0:
            case 1: {
                const std::string chunk = input.ConsumeRandomLengthString(300);
                if (!peerShut && !chunk.empty()) {
                    const ssize_t n =
                        ::send(peer.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) {
                        sent.append(chunk, 0, static_cast<std::size_t>(n));
                    }
                }
                break;
            }
            case 2: {
                platform::ReadLineLimits limits;
                limits.maxBuffered = input.ConsumeIntegralInRange<std::size_t>(0, 700);
                limits.maxTotal = std::chrono::seconds(5);
                const std::string remaining = sent.substr(consumed);
                const std::size_t before = reader.bufferedBytes();
                const std::size_t lineFeed = remaining.find('\n');
                const bool lineInBuffer = lineFeed != std::string::npos && lineFeed < before;
                const bool lineReachable =
                    lineInBuffer ||
                    (!readerClosed && lineFeed != std::string::npos &&
                     before < limits.maxBuffered && lineFeed + 1 <= limits.maxBuffered);
                try {
                    const std::string line = reader.readLine(std::chrono::milliseconds(0), limits);
                    if (lineReachable) {
                        std::string expected = remaining.substr(0, lineFeed);
                        if (!expected.empty() && expected.back() == '\r') {
                            expected.pop_back();
                        }
                        check(line == expected, "a line is the bytes up to the first LF");
                        consumed += lineFeed + 1;
                    } else {
                        check(line.empty(), "no line without a reachable LF");
                        check(!peerShut || readerClosed || remaining.size() >= limits.maxBuffered,
                              "a closed peer's last bytes end in ConnectionClosed");
                    }
                } catch (const platform::ConnectionClosed&) {
                    check(!lineReachable, "no end while a line is there");
                    check(peerShut || readerClosed, "an end only after the peer closed");
                    readerClosed = true;
                } catch (const std::system_error&) {
                    check(!lineReachable, "no error while a line is there");
                    check(peerShut && oursUnread > 0, "an error only on a reset");
                    readerClosed = true;
                }
                check(reader.bufferedBytes() <= std::max(before, limits.maxBuffered),
                      "the buffer stays within the cap");
                check(consumed + reader.bufferedBytes() <= sent.size(),
                      "the buffer holds only bytes that were sent");
                break;
            }
            case 3:
                if (!peerShut) {
                    ::shutdown(peer.get(), SHUT_WR);
                    peerShut = true;
                }
                break;
            case 4:
                if (!readerClosed && !peerShut && oursUnread < 64) {
                    try {
                        reader.writeLine("x");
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
        }
    }
    return 0;
}
