#include "web/WebServer.h"

#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"
#include "web/WebConnection.h"

namespace web {

TWebServer::TWebServer(TWebServerOptions Options, nodes::TNodeService Service)
    : FShared(std::make_shared<TShared>()) {
    FShared->Slots = std::make_shared<THandshakeSlots>(Options.MaxOpenHandshakes,
                                                       Options.MaxHandshakesPerAddress);
    FShared->Options = std::move(Options);
    FShared->Service = std::move(Service);
}

TWebServer::~TWebServer() {
    if (FListener) {
        FListener->stop();
    }
}

bool TWebServer::SetActive(bool Value) {
    if (Value == Active()) {
        return true;
    }
    if (!Value) {
        return FListener->stop();
    }
    platform::TcpListenerOptions options;
    options.port = FShared->Options.Settings.Port;
    options.terminateWait = FShared->Options.TerminateWaitTime;
    // A caller the accept has no room for (no descriptor, thread or task)
    // has sent no request yet: it hears what HTTP says then.
    options.refusalAnswer = StatusResponse(503);
    options.refusalLogWords = {{"transport", "web"}, {"status", "503"}};
    // Threads that outlive a stop still find what they share.
    auto listener = std::make_unique<platform::TcpListener>(
        std::move(options), [Shared = FShared](platform::TcpConnection& Connection) {
            ServeWebConnection(Connection, *Shared);
        });
    listener->activate();
    FListener = std::move(listener);
    return true;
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
    return FShared->Slots->Open();
}

}  // namespace web
