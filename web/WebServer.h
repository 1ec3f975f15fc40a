#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nodes/ConnectionHandler.h"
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
// own, as a Telnet caller has; a stop ends every web caller too.
class TWebServer {
public:
    TWebServer(TWebServerOptions Options, nodes::TNodeService Service);
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;
    ~TWebServer();

    // True: listens on 0.0.0.0:Settings.Port, or throws std::system_error.
    // False: stops; returns false when connection threads outlast the wait.
    bool SetActive(bool Value);
    bool Active() const;
    std::uint16_t ListeningPort() const;
    std::size_t ActiveConnections() const;
    // Connections that have not yet become a caller or been answered.
    std::size_t OpenHandshakes() const;

    struct TShared;  // what connection threads share with the server

private:
    std::shared_ptr<TShared> FShared;
    std::unique_ptr<platform::TcpListener> FListener;
};

}  // namespace web
