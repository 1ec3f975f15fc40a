#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodes/ConnectionHandler.h"
#include "nodes/NodePort.h"
#include "ssh/HostKeys.h"
#include "ssh/SshSettings.h"

namespace platform {
class TcpListener;
}

namespace ssh {

struct TSshServerOptions {
    TSshSettings Settings;
    // Where host keys are made at the first start, when Settings names none.
    std::string KeyDirectory;
    // Keys read already, by a start as root: used instead of either.
    std::vector<THostKey> HostKeys;
    // Sent to every SSH caller as lines of its own, as the Telnet port does.
    std::vector<std::string> GreetingLines;
    std::chrono::milliseconds TerminateWaitTime{5000};
};

// The SSH port: libssh's server side, a thread per caller as the other ports
// have, on the same nodes as the Telnet port's. A caller's address is judged
// by the defences before the key exchange; a caller logged in with a shell
// channel goes the one road as a Telnet caller does. Host keys are read (or
// made) when the port is made, before any caller.
class TSshServer : public nodes::TNodePort {
public:
    // Throws std::runtime_error naming the cause when the host keys can be
    // neither read nor made, or the authorized_keys file cannot be read.
    explicit TSshServer(TSshServerOptions Options);
    TSshServer(const TSshServer&) = delete;
    TSshServer& operator=(const TSshServer&) = delete;
    ~TSshServer() override;

    std::string_view Transport() const override { return "ssh"; }
    std::uint16_t DefaultPort() const override;
    // Every IPv4 address: the SSH port has no list of its own yet.
    const nodes::TListenAddresses& ListenAddresses() const override;
    void Open(const nodes::TNodeService& Service) override;
    void Close() override;
    std::uint16_t ListeningPort() const override;
    std::size_t ActiveConnections() const override;
    // Connections that have not yet logged in and opened their shell.
    std::size_t OpenStartups() const;

    struct TShared;  // what connection threads share with the server

private:
    std::shared_ptr<TShared> FShared;
    std::unique_ptr<platform::TcpListener> FListener;
};

}  // namespace ssh
