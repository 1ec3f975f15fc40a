#pragma once

#include <memory>
#include <mutex>

#include "nodes/ConnectionHandler.h"
#include "ssh/AuthorizedKeys.h"
#include "ssh/SshServer.h"
#include "web/HandshakeSlots.h"
#include "web/RelaySockets.h"

struct ssh_bind_struct;

namespace platform {
class TcpConnection;
}

namespace ssh {

struct TBindFree {
    void operator()(ssh_bind_struct* Bind) const noexcept;
};

struct TSshServer::TShared {
    TSshServerOptions Options;
    std::unique_ptr<ssh_bind_struct, TBindFree> Bind;  // holds the host keys
    std::mutex BindLock;                               // a session takes its keys one at a time
    std::unique_ptr<const TAuthorizedKeys> Keys;       // null: anyone logs in
    nodes::TNodeService Service;
    // The connections not yet logged in with a shell, in all and per address.
    std::shared_ptr<web::THandshakeSlots> Slots;
    // Where every caller's loopback pair for its BBS comes from.
    std::unique_ptr<web::TRelayListener> Relays = std::make_unique<web::TRelayListener>();
};

// Serves one connection of the SSH port from its accept to its end: the key
// exchange, the login and the shell channel within the login time, then the
// node service's road. Always disconnects.
void ServeSshConnection(platform::TcpConnection& Connection, const TSshServer::TShared& Shared);

}  // namespace ssh
