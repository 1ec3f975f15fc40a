/*
 * Runs the web port: it holds the listener and hands each accepted connection to
 * ServeWebConnection. What connections need lives in one shared block, built by the constructor,
 * completed with the node service in Open, and kept alive by both the server and the listener's
 * handler. Open and Close may be called again in turn.
 */
#include "web/WebServer.h"

#include "nodes/NodeEvents.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "web/WebConnection.h"

namespace web {

TWebServer::TWebServer(TWebServerOptions Options) : FShared(std::make_shared<TShared>()) {
    FShared->Slots = std::make_shared<THandshakeSlots>(Options.MaxOpenHandshakes,
                                                       Options.MaxHandshakesPerAddress);
    FShared->Files = std::make_unique<const TPageFiles>(Options.Files, Options.Settings);
    // Moved last, because the slots and the page files above are built from the same Options.
    FShared->Options = std::move(Options);
}

// The result of the stop is dropped, as a destructor must not throw.
TWebServer::~TWebServer() {
    if (FListener) {
        FListener->stop();
    }
}

std::uint16_t TWebServer::DefaultPort() const {
    return FShared->Options.Settings.Port;
}

const nodes::TListenAddresses& TWebServer::ListenAddresses() const {
    return FShared->Options.Settings.Listen;
}

void TWebServer::Close() {
    // A stopped listener stays in FListener, so closing twice, or before any Open, does nothing.
    if (Active() && !FListener->stop()) {
        throw nodes::TTerminateThreadTimeout();
    }
}

void TWebServer::Open(const nodes::TNodeService& Service) {
    if (Active()) {
        return;
    }
    // Set before the listener is activated, since a connection may be served from that moment on.
    FShared->Service = Service;
    platform::TcpListenerOptions options;
    options.port = FShared->Options.Settings.Port;
    options.addresses = FShared->Options.Settings.Listen.Addresses;
    options.freeBind = FShared->Options.Settings.Listen.FreeBind;
    options.terminateWait = FShared->Options.TerminateWaitTime;
    // A caller the accept has no room for (no descriptor, thread or task)
    // has sent no request yet: it hears what HTTP says then.
    options.refusalAnswer = StatusResponse(503);
    options.onTurnedAway = [](const platform::SocketBinding& Binding, const char* Shortage) {
        nodes::LogBusy({Binding.peerAddress, Binding.peerPort, "web"}, Shortage, {}, 503);
    };
    options.onAcceptFailed = nodes::LogAcceptFailed;
    // Threads that outlive a stop still find what they share.
    auto listener = std::make_unique<platform::TcpListener>(
        std::move(options), [Shared = FShared](platform::TcpConnection& Connection) {
            ServeWebConnection(Connection, *Shared);
        });
    listener->activate();
    // Stored after activation succeeded: when activate throws, the server keeps its previous state
    // and Open can be tried again.
    FListener = std::move(listener);
}

bool TWebServer::Active() const {
    return FListener && FListener->active();
}

std::uint16_t TWebServer::ListeningPort() const {
    return FListener ? FListener->localPort() : 0;
}

std::size_t TWebServer::ActiveConnections() const {
    return FListener ? FListener->activeConnections() : 0;
}

}  // namespace web

namespace web {

std::size_t TWebServer::OpenHandshakes() const {
    // The slots exist from construction, so this needs no listener, unlike the two counts above.
    return FShared->Slots->Open();
}

}  // namespace web
