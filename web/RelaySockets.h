#pragma once

#include "platform/UniqueFd.h"

namespace web {

// The two ends of a connected TCP pair over 127.0.0.1 for one web caller. The
// BBS gets Bbs, an accepted TCP socket as a Telnet caller's is, so that what a
// BBS does with its caller's socket (getpeername, TCP_NODELAY, SO_KEEPALIVE,
// urgent data) works; the server keeps Relay (non-blocking, TCP_NODELAY) and
// relays it to and from the WebSocket.
struct TRelaySockets {
    platform::UniqueFd Bbs;
    platform::UniqueFd Relay;
};

// Opens the pair through a listener of its own that lives only for this call.
// Any local user could connect to that listener first, so the accept takes
// only the connection whose peer is our own connecting socket and drops
// others. Throws std::system_error when the pair cannot be made.
TRelaySockets OpenRelaySockets();

// The same on a listener that is already listening on 127.0.0.1 (non-blocking).
TRelaySockets ConnectRelaySockets(int Listener);

}  // namespace web
