#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nodes/ConnectionHandler.h"
#include "nodes/ListenSection.h"
#include "nodes/NodePort.h"
#include "nodes/TrustedRelays.h"
#include "platform/TcpListener.h"

namespace platform {
class TcpConnection;
}

namespace nodes {

// The Telnet listener of the node service (the window's Srv): greets every
// caller with LoginMessage CR LF, CR LF, then runs OnExecute for it on a thread
// of its own. The node pool is the limit, and the machine's: a caller for whom
// there is no thread, descriptor or room under the task limits gets BUSY. The
// admission, where set, refuses callers by their address. As a port of the
// node service, Open binds OnExecute to SrvExecute and activates.
class TTelnetServer : public TNodePort {
public:
    using TExecuteEvent = std::function<void(platform::TcpConnection&)>;

    static constexpr const char* StandardLoginMessage = "VornTelSrv v2.00";
    static constexpr std::uint16_t StandardPort = 23;
    static constexpr std::chrono::milliseconds StandardTerminateWaitTime{5000};

    // OnExecute unassigned: a caller is greeted and disconnected.
    TTelnetServer() = default;
    // OnExecute bound to SrvExecute with the given service, and its admission.
    explicit TTelnetServer(TNodeService Service);
    TTelnetServer(const TTelnetServer&) = delete;
    TTelnetServer& operator=(const TTelnetServer&) = delete;
    // Stops as SetActive(false) does, without reporting a timeout.
    ~TTelnetServer() override;

    // Read at activation; later writes apply to the next activation only.
    const std::string& LoginMessage() const { return FLoginMessage; }
    void SetLoginMessage(std::string Value) { FLoginMessage = std::move(Value); }
    std::uint16_t DefaultPort() const override { return FDefaultPort; }
    void SetDefaultPort(std::uint16_t Value) { FDefaultPort = Value; }
    // Where DefaultPort listens; no addresses: every IPv4 address.
    void SetListenAddresses(TListenAddresses Value) { FListen = std::move(Value); }
    const TListenAddresses& ListenAddresses() const override { return FListen; }
    int ListenQueue() const { return FListenQueue; }
    void SetListenQueue(int Value) { FListenQueue = Value; }
    std::chrono::milliseconds TerminateWaitTime() const { return FTerminateWaitTime; }
    void SetTerminateWaitTime(std::chrono::milliseconds Value) { FTerminateWaitTime = Value; }
    void SetOnExecute(TExecuteEvent Handler) { FOnExecute = std::move(Handler); }
    // Asked at accept for every caller; one it refuses is closed before the
    // greeting, without a thread. Null: everyone is greeted.
    void SetAdmission(std::shared_ptr<TAdmission> Value) { FAdmission = std::move(Value); }
    // The relays whose PROXY header names the caller (read at activation); a
    // relay is never judged at accept. Empty: no header is parsed from anyone.
    void SetTrustedRelays(const std::vector<platform::IpNetwork>& Value) {
        FRelays = std::make_shared<const TTrustedRelays>(Value);
    }
    // Counts each caller against the task limits; null: the process's own budget.
    void SetTaskBudget(std::shared_ptr<platform::TaskBudget> Value) { FTasks = std::move(Value); }

    bool Active() const;
    // True: listens on DefaultPort at every listen address (0.0.0.0 unless
    // set), all or none, or throws platform::ListenError; does
    // nothing while active. False: stops, and throws TTerminateThreadTimeout
    // when connection threads outlast TerminateWaitTime; does nothing while
    // inactive.
    void SetActive(bool Value);

    std::string_view Transport() const override { return "telnet"; }
    void Open(const TNodeService& Service) override;
    void Close() override { SetActive(false); }
    // The port that listens (DefaultPort, or the system's choice for 0); 0 while inactive.
    std::uint16_t ListeningPort() const override;
    // Connection threads that have not yet ended.
    std::size_t ActiveConnections() const override;

private:
    std::string FLoginMessage = StandardLoginMessage;
    std::uint16_t FDefaultPort = StandardPort;
    TListenAddresses FListen;
    int FListenQueue = platform::MaxListenBacklog;
    std::chrono::milliseconds FTerminateWaitTime = StandardTerminateWaitTime;
    TExecuteEvent FOnExecute;
    std::shared_ptr<TAdmission> FAdmission;
    std::shared_ptr<const TTrustedRelays> FRelays;
    std::shared_ptr<platform::TaskBudget> FTasks;
    std::unique_ptr<platform::TcpListener> FListener;
};

}  // namespace nodes
