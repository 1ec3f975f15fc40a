#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nodes/ConnectionHandler.h"
#include "nodes/NodePort.h"
#include "web/WebHandshake.h"
#include "web/WebSettings.h"

namespace platform {
class TcpListener;
}

namespace web {

struct TWebServerOptions {
    TWebSettings Settings;
    // Sent to every web caller as lines of its own, as the Telnet port does.
    std::vector<std::string> GreetingLines;
    std::span<const TPageFile> Files;
    // From the accept until the request is complete.
    std::chrono::milliseconds HandshakeTime{5000};
    std::size_t MaxOpenHandshakes = 128;
    std::size_t MaxHandshakesPerAddress = 8;
    std::chrono::milliseconds TerminateWaitTime{5000};
};

// The web port: HTTP/1.1 for the bundled page's files, and WebSocket callers
// on the same nodes as the Telnet port's. Each connection has a thread of its
// own, as a Telnet caller has; a stop ends every web caller too. A port of
// the node service, opened and closed as the Telnet listener is.
class TWebServer : public nodes::TNodePort {
public:
    explicit TWebServer(TWebServerOptions Options);
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;
    // Stops as Close does, without reporting a timeout.
    ~TWebServer() override;

    std::string_view Transport() const override { return "web"; }
    std::uint16_t DefaultPort() const override;
    const nodes::TListenAddresses& ListenAddresses() const override;
    // Listens on Settings.Port at each listen address (0.0.0.0 unless listed),
    // all or none, or throws platform::ListenError; does nothing while open.
    void Open(const nodes::TNodeService& Service) override;
    // Throws nodes::TTerminateThreadTimeout when connection threads outlast
    // the wait, as the Telnet listener's stop does.
    void Close() override;
    bool Active() const;
    std::uint16_t ListeningPort() const override;
    std::size_t ActiveConnections() const override;
    // Connections that have not yet become a caller or been answered.
    std::size_t OpenHandshakes() const;

    struct TShared;  // what connection threads share with the server

private:
    std::shared_ptr<TShared> FShared;
    std::unique_ptr<platform::TcpListener> FListener;
};

}  // namespace web
