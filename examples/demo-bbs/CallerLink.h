#pragma once

#include "examples/demo-bbs/LineEditor.h"
#include "platform/UniqueFd.h"
#include "telnet/Peer.h"
#include "telnet/Protocol.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace demobbs {

// Why a call ended before the caller chose Goodbye.
struct SessionEnded {
    enum class Reason { Idle, CallerLeft, Signal };
    Reason reason;
};

// The caller's end of the inherited socket: Telnet in both directions, line
// input with echo, and waits that always end. The socket may be non-blocking
// (it is, when the node server starts us), so every read and write polls
// first. Everything that ends the call throws SessionEnded.
class CallerLink {
public:
    // `idleLimit` bounds both how long the caller may stay silent and how long
    // a write may wait for a caller who takes no output.
    CallerLink(platform::UniqueFd socket, int signalFd, std::chrono::milliseconds idleLimit);

    // Sends our Telnet option offers.
    void start();
    // Sends text as Telnet data: every 255 byte doubled.
    void sendText(std::string_view text);
    // The next line the caller types, at most `maxLength` bytes.
    std::string readLine(std::size_t maxLength);

private:
    void sendRaw(std::string_view bytes);
    // Reads what the caller has sent; false when the idle limit has run out.
    bool receive(std::chrono::steady_clock::time_point deadline);
    // Waits until `events` arrive on the socket; false at the deadline.
    bool wait(short events, std::chrono::steady_clock::time_point deadline);

    platform::UniqueFd socket_;
    int signalFd_;
    std::chrono::milliseconds idleLimit_;
    // We offer to echo and to suppress go-ahead, and let the caller suppress
    // go-ahead. We echo only once the caller has agreed: a client that speaks
    // no Telnet (a plain nc) echoes by itself and would show every character twice.
    telnet::Peer peer_{telnet::PeerWishes{{telnet::kOptionEcho, telnet::kOptionSuppressGoAhead},
                                          {},
                                          {telnet::kOptionSuppressGoAhead}}};
    LineEditor editor_{0};
    std::string typed_;  // data bytes received and not yet edited into a line
    std::size_t typedUsed_ = 0;
};

}  // namespace demobbs
