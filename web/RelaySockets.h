#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/UniqueFd.h"

namespace web {

// The two ends of a connected TCP pair over 127.0.0.1 for one web caller. The
// BBS gets Bbs, an accepted TCP socket as a Telnet caller's is, so that what a
// BBS does with its caller's socket (getpeername, TCP_NODELAY, SO_KEEPALIVE,
// urgent data) works; the server keeps Relay (non-blocking, TCP_NODELAY) and
// relays it to and from the WebSocket.
//
// No call holds a loopback port once it is over: the BBS's end is closed
// first (CloseBbs), so the TIME_WAIT falls on the relay listener's port; when
// the browser went first and the relay had to end its side first (HangUp),
// the BBS's end is closed with a reset instead, which leaves none.
struct TRelaySockets {
    platform::UniqueFd Bbs;
    platform::UniqueFd Relay;

    // Sends as much of Pending towards the BBS as Relay takes now, without
    // waiting, and removes it from Pending; once the BBS's side is gone, all of
    // it goes, since nobody will read it. An emptied Pending gives back its buffer.
    void SendPending(std::string& Pending) const;
    // The BBS reads what is left and then the end of its stream.
    void HangUp();
    // Our copy of the BBS's end, once the BBS has ended.
    void CloseBbs();

private:
    bool FHungUp = false;
};

// One listener on 127.0.0.1 for the life of the web port, from which every
// web caller's pair is made. The BBS's end closes first, so the TIME_WAIT it
// leaves is on the listener's own port and holds no other: a listener of its
// own for each call took a port each time and left it in TIME_WAIT for a
// minute, and at a thousand calls a second the loopback ports ran out. Any
// local user can connect to the listener, so each caller takes only the
// connection whose peer is its own connecting socket; others are dropped.
// Callers on many threads share it: one of them accepts for all at a time.
class TRelayListener {
public:
    TRelayListener() = default;
    TRelayListener(const TRelayListener&) = delete;
    TRelayListener& operator=(const TRelayListener&) = delete;

    // A new pair. The listener opens on the first call (and again after a
    // call that could not open it). Throws std::system_error, named after the
    // failed call, when the pair cannot be made.
    TRelaySockets Connect();
    // The port that listens; 0 before the first pair.
    std::uint16_t Port() const;

private:
    using TEndpoint = std::uint64_t;  // address and port, as the accept names a peer

    void Open();
    // The accepted end of our own connection from Ours; Lock is held on entry and on return.
    platform::UniqueFd AwaitBbsEnd(std::unique_lock<std::mutex>& Lock, TEndpoint Ours);
    // Takes what has arrived on the listener, each connection to its caller.
    void AcceptArrivals();

    mutable std::mutex FLock;
    std::condition_variable FArrived;
    platform::UniqueFd FListener;
    sockaddr_in FAddress{};
    // The callers waiting for their BBS's end, by their own end's endpoint,
    // with that end once it has been accepted.
    std::map<TEndpoint, platform::UniqueFd> FWaiting;
    bool FAccepting = false;  // a caller is waiting on the listener for everyone
};

// Why a pair could not be made, as the log names it: descriptors, ports, memory or relay.
const char* RelayFailureReason(const std::system_error& Error);

}  // namespace web
