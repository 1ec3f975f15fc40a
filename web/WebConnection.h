#pragma once

#include <memory>

#include "nodes/ConnectionHandler.h"
#include "web/HandshakeSlots.h"
#include "web/PageFiles.h"
#include "web/RelaySockets.h"
#include "web/WebServer.h"

namespace platform {
class TcpConnection;
}

namespace web {

struct TWebServer::TShared {
    TWebServerOptions Options;
    std::unique_ptr<const TPageFiles> Files;  // Options.Files and what [web] adds
    nodes::TNodeService Service;
    std::shared_ptr<THandshakeSlots> Slots;
    std::unique_ptr<TRelayListener> Relays = std::make_unique<TRelayListener>();
};

// Serves one connection of the web port from its accept to its end: reads the
// request's head within the handshake time, answers it, or starts a caller on
// the node service's road. Always disconnects.
void ServeWebConnection(platform::TcpConnection& Connection, const TWebServer::TShared& Shared);

}  // namespace web
