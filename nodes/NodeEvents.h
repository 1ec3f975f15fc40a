#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/IpNetwork.h"
#include "platform/TcpConnection.h"

namespace nodes {

// The node service's log vocabulary: each event's line, with its fields in
// their order and the level it is written at. Every port writes its callers'
// events through these, so the same event gives the same line whichever port
// it came through. The refusal lines keep the exact form that the fail2ban
// filter matches.

// A caller as the log names it: the address from its socket (or the one a
// trusted proxy named, with port 0), and its transport; a Telnet caller's
// lines name none.
struct TCallerName {
    std::string_view Address;
    std::uint16_t Port = 0;
    std::string_view Transport = "telnet";
};

// connect from=IP:PORT node=N [transport=T]
void LogConnect(const TCallerName& Caller, int Node);
// drain from=IP:PORT node=N ended=E bytes=B
void LogDrain(const TCallerName& Caller, int Node, const platform::DrainResult& Drained);
// gone from=IP:PORT [node=N] where=W: the caller hung up before it was served.
void LogGone(const TCallerName& Caller, std::optional<int> Node, std::string_view Where);
// busy from=IP:PORT reason=R [transport=T] [error="..."]: a caller told BUSY
// (no node, or the machine had no room for it). Summarised per reason and
// address in a storm.
// Status: the HTTP status a web caller was answered with instead of BUSY.
void LogBusy(const TCallerName& Caller, std::string_view Reason, std::string_view Error = {},
             int Status = 0);
// refused from=IP:PORT reason=R [limit=L] [network=N]: a caller turned away by
// its address; N is the network an IPv6 caller was counted by. Summarised per
// reason and address in a storm.
void LogRefused(const TCallerName& Caller, std::string_view Reason, std::string_view Limit = {},
                std::string_view Network = {});
// keepalive-failed from=IP:PORT error="...": the caller's socket would not take
// its keepalive; the call goes on without it. Summarised per address in a storm.
void LogKeepAliveFailed(const TCallerName& Caller, int Error);
// relay-header from=IP:PORT reason=slow|bad|ended version=V bytes=B
// [problem="..."]: a trusted relay's connection closed for its PROXY header
// (not whole within its time, broken, or cut off); B bytes of it were taken.
// An error, summarised per reason and relay in a storm.
void LogRelayHeader(const TCallerName& Relay, std::string_view Reason, int Version,
                    std::size_t Bytes, std::string_view Problem);
// accept-failed error="...": the system would not hand over a waiting caller.
void LogAcceptFailed(int Error);

// A port beside the Telnet listener, for the start's line.
struct TListeningPort {
    std::string_view Transport;
    std::uint16_t Port = 0;
    std::vector<platform::IpAddress> Addresses;  // as listed; none: every IPv4 address
};
// listening port=P nodes=N visibility=V [addresses=A:P,...] [T-port=P
// [T-addresses=A:P,...] ...]: the start is done; the Telnet listener's port,
// then each other port by its transport, each with the addresses listed for it.
void LogListening(const TListeningPort& Telnet, int Nodes, int VisibilityIndex,
                  const std::vector<TListeningPort>& Others);
// bind-failed port=P [address=A:P] error="..." [hint="..."] [setting="..."]: a
// port that could not be opened, on the address that failed; Setting says where
// another port is set. Code empty: What is all there is to say.
void LogBindFailed(int Port, std::string_view Address, std::error_code Code, std::string_view What,
                   std::string_view Setting = {});
// stop reason=R online=N: the first line of a stop.
void LogStop(std::string_view Reason, int Online);
// stop-timeout threads=N [transport=T] error="Terminate Thread Timeout": a
// port whose callers' threads outlasted its stop.
void LogStopTimeout(std::size_t Threads, std::string_view Transport, std::string_view Error);
// stopped seconds=S.SSS killed=K: the last line of a stop.
void LogStopped(std::chrono::steady_clock::duration Took, int Killed);

}  // namespace nodes
