#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "nodes/ConnectionHandler.h"
#include "nodes/DefenceSection.h"
#include "nodes/NodePort.h"
#include "nodes/TelnetServer.h"

namespace nodes {

// A port that could not be opened at start.
struct TPortFailure {
    std::uint16_t Port = 0;
    std::string Address;   // address:port that failed ("[::1]:23"); empty when not known
    std::error_code Code;  // empty when the cause was no system error
    std::string What;
    std::string Transport;  // the port's, as TNodePort names it
};

// The node service. It owns every port (the Telnet listener first, and the
// ports added beside it: the web port, and any to come), the node pool, the
// connection list, the settings snapshot, the admission and the task budget,
// and it runs the start and the stop of them all, with the stop's log lines.
// It has no window: the program's window reads and edits through it, and a
// program or a test without one drives it alone.
//
// The start, in its order: FillNodePool, StartDefences, AddPort, Start. The
// stop: BeginStop, ClosePorts, FreeNodePool, EndStop.
class TNodeServer {
public:
    TNodeServer();
    TNodeServer(const TNodeServer&) = delete;
    TNodeServer& operator=(const TNodeServer&) = delete;
    // Closes what is still open, without a line.
    ~TNodeServer();

    // The Telnet listener, configured before Start.
    TTelnetServer& Telnet() { return FTelnet; }
    // What every caller's handler shares: pool, list, snapshot, admission,
    // budget. Handlers hold their own copy, so nothing in it is freed under them.
    const TNodeService& Shared() const { return FShared; }

    void FillNodePool(int Count);
    int TakeNode();
    // Off unless Defences turns something on; then their lists are read now,
    // before the first caller can come.
    void StartDefences(const TDefenceSettings& Defences);
    // Set on every Telnet caller's socket before anything is said; read at start.
    void SetKeepAlive(const platform::TcpKeepAlive& KeepAlive) { FShared.KeepAlive = KeepAlive; }
    // A port beside the Telnet listener: opened after it, closed before it.
    void AddPort(std::unique_ptr<TNodePort> Port);

    // Opens the Telnet listener, then every added port in turn, and logs
    // `listening`. The first port that cannot be opened ends the start and is
    // returned; the ports opened before it stay open until ClosePorts.
    std::optional<TPortFailure> Start();
    // Whether every port opened.
    bool Serving() const { return FServing; }

    // The stop's first line (once, and only after a start that served), and
    // the terminating flag that ends every BBS.
    void BeginStop(std::string_view Reason);
    // Closes every port, the added ones first and the Telnet listener last; a
    // port whose callers' threads outlast its wait is logged as stop-timeout,
    // and the stop goes on. Then the defences end.
    void ClosePorts();
    // The service's hold on the pool; a handler still running keeps its own.
    void FreeNodePool();
    // The summaries that storms left pending, then the stop's last line.
    void EndStop();

private:
    void ClosePort(TNodePort& Port);

    TNodeService FShared;
    int FNodeCount = 0;
    TTelnetServer FTelnet;
    std::vector<std::unique_ptr<TNodePort>> FPorts;  // beside the Telnet listener, in order
    bool FServing = false;
    bool FStopLogged = false;
    std::chrono::steady_clock::time_point FStopStarted;
};

}  // namespace nodes
