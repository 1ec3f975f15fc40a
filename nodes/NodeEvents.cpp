/*
 * Builds the node service's log lines and picks the way each is written. Events that happen once
 * per call or per start go straight to the log, while those that a flood of callers can repeat go
 * through a limiter keyed by a kind and an address. Most of the limited ones share one template,
 * which puts the kind together without allocating and falls back to counting when memory runs out.
 * Optional fields are added only when they have a value, and fields appear in the order in which
 * they are added, so moving a call changes the line's form.
 */
#include "nodes/NodeEvents.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <string>

#include "nodes/ConfigSection.h"
#include "platform/EventLog.h"
#include "platform/ListenSocket.h"
#include "platform/StormWindows.h"

namespace nodes {
namespace {

platform::LogLine CallerLine(std::string_view Event, const TCallerName& Caller) {
    platform::LogLine line(Event);
    line.address("from", Caller.Address, Caller.Port);
    return line;
}

// Changes the line in place and returns the same object, so the line passed in must outlive the
// use of the result. Telnet is the unnamed default.
platform::LogLine& WithTransport(platform::LogLine& Line, const TCallerName& Caller) {
    if (Caller.Transport != "telnet") {
        Line.word("transport", Caller.Transport);
    }
    return Line;
}

// A caller's event that a storm repeats: "EVENT from=IP:PORT reason=R" and
// what Fill adds; per reason and address the first of each second, then a
// count of the rest ("EVENT reason=R from=IP more=N seconds=1"). It needs no
// memory, so that a caller refused for want of it is still accounted for:
// the kind is put together in place, and an event whose line found no memory
// is counted in its summary.
template <typename TFill>
void LogStormEvent(std::string_view Event, const TCallerName& Caller, std::string_view Reason,
                   TFill Fill, platform::Severity Level = platform::Severity::Info) {
    platform::EventLog& log = platform::EventLog::instance();
    // Tested first, so that a level switched off costs neither the kind nor a call of Fill.
    if (!log.enabled(Level)) {
        return;
    }
    constexpr std::string_view Joint = " reason=";
    std::array<char, platform::StormWindow::MaxKindBytes> kindBytes;
    // Our own words always fit; a kind cut short would only share a window.
    const std::size_t eventBytes = std::min(Event.size(), kindBytes.size());
    // Each part may take only the room that the parts before it left, so the subtractions cannot
    // wrap below zero and the copies stay inside the array. For "relay-header" and "slow" the
    // lengths are 12, 8 and 4, which gives the 24 bytes of "relay-header reason=slow".
    const std::size_t jointBytes = std::min(Joint.size(), kindBytes.size() - eventBytes);
    const std::size_t reasonBytes =
        std::min(Reason.size(), kindBytes.size() - eventBytes - jointBytes);
    std::copy_n(Event.data(), eventBytes, kindBytes.data());
    std::copy_n(Joint.data(), jointBytes, kindBytes.data() + eventBytes);
    std::copy_n(Reason.data(), reasonBytes, kindBytes.data() + eventBytes + jointBytes);
    const std::string_view kind(kindBytes.data(), eventBytes + jointBytes + reasonBytes);
    // Everything that may allocate stands inside the try: making the line, its fields and Fill.
    // The kind is made before it and lives on the stack, so the handler can still use it.
    try {
        platform::LogLine line = CallerLine(Event, Caller);
        line.word("reason", Reason);
        Fill(line);
        log.writeLimited(Level, kind, Caller.Address, line);
    } catch (const std::bad_alloc&) {
        // Uses the same kind and address as the write above, so the event lands in the same window
        // as those that did get a line.
        log.countLimited(Level, kind, Caller.Address);
    }
}

}  // namespace

void LogConnect(const TCallerName& Caller, int Node) {
    platform::LogLine line = CallerLine("connect", Caller);
    line.number("node", Node);
    platform::logInfo(WithTransport(line, Caller));
}

void LogDrain(const TCallerName& Caller, int Node, const platform::DrainResult& Drained) {
    platform::logInfo(CallerLine("drain", Caller)
                          .number("node", Node)
                          .word("ended", platform::drainEndName(Drained.end))
                          .number("bytes", static_cast<long long>(Drained.bytes)));
}

void LogGone(const TCallerName& Caller, std::optional<int> Node, std::string_view Where) {
    platform::LogLine line = CallerLine("gone", Caller);
    // Without a value the caller left before it was given a node, and the field is left out.
    if (Node) {
        line.number("node", *Node);
    }
    platform::logInfo(line.word("where", Where));
}

void LogBusy(const TCallerName& Caller, std::string_view Reason, std::string_view Error,
             int Status) {
    // The lambda runs inside LogStormEvent before it returns, so capturing the arguments by
    // reference is sound. The fields it adds follow "from" and "reason".
    LogStormEvent("busy", Caller, Reason, [&](platform::LogLine& Line) {
        WithTransport(Line, Caller);
        if (Status != 0) {
            Line.number("status", Status);
        }
        if (!Error.empty()) {
            Line.text("error", Error);
        }
    });
}

void LogRefused(const TCallerName& Caller, std::string_view Reason, std::string_view Limit,
                std::string_view Network) {
    LogStormEvent("refused", Caller, Reason, [&](platform::LogLine& Line) {
        if (!Limit.empty()) {
            Line.word("limit", Limit);
        }
        if (!Network.empty()) {
            Line.word("network", Network);
        }
    });
}

void LogKeepAliveFailed(const TCallerName& Caller, int Error) {
    // There is one kind for all causes, so different errors from one address share a window.
    platform::EventLog::instance().writeLimited(
        platform::Severity::Error, "keepalive-failed", Caller.Address,
        CallerLine("keepalive-failed", Caller)
            .text("error", std::system_category().message(Error)));
}

void LogRelayHeader(const TCallerName& Relay, std::string_view Reason, int Version,
                    std::size_t Bytes, std::string_view Problem) {
    LogStormEvent(
        "relay-header", Relay, Reason,
        [&](platform::LogLine& Line) {
            Line.number("version", Version).number("bytes", static_cast<long long>(Bytes));
            if (!Problem.empty()) {
                Line.text("problem", Problem);
            }
        },
        platform::Severity::Error);
}

void LogAcceptFailed(int Error) {
    // A failed accept yields no caller to name. The address is empty, and these failures are all
    // limited together.
    platform::EventLog::instance().writeLimited(
        platform::Severity::Error, "accept-failed", "",
        platform::LogLine("accept-failed").text("error", std::system_category().message(Error)));
}

void LogListening(const TListeningPort& Telnet, int Nodes, int VisibilityIndex,
                  const std::vector<TListeningPort>& Others) {
    // Shared by the Telnet port and the others, so both write addresses alike. A port with no
    // listed addresses gets no field at all, which stands for every IPv4 address.
    const auto addresses = [](platform::LogLine& Line, const std::string& Key,
                              const TListeningPort& Port) {
        std::string text;
        for (const platform::IpAddress& address : Port.Addresses) {
            text += (text.empty() ? "" : ",") + platform::formatEndpoint(address, Port.Port);
        }
        if (!text.empty()) {
            Line.word(Key, text);
        }
    };
    platform::LogLine line("listening");
    line.number("port", Telnet.Port)
        .number("nodes", Nodes)
        .word("visibility", VisibilityWord(VisibilityIndex));
    addresses(line, "addresses", Telnet);
    for (const TListeningPort& other : Others) {
        // The transport becomes part of the key: "web" gives web-port and web-addresses, which
        // keeps several ports apart on one line.
        line.number(std::string(other.Transport) + "-port", other.Port);
        addresses(line, std::string(other.Transport) + "-addresses", other);
    }
    platform::logInfo(line);
}

// The cause that the message box leaves out, with the ways round a
// privileged port.
void LogBindFailed(int Port, std::string_view Address, std::error_code Code, std::string_view What,
                   std::string_view Setting) {
    platform::LogLine line("bind-failed");
    line.number("port", Port);
    if (!Address.empty()) {
        line.word("address", Address);
    }
    // Without a code there is no system error to explain, so the message stands alone and neither
    // hint nor setting is added.
    if (!Code) {
        platform::logError(line.text("error", What));
        return;
    }
    const int code = Code.value();
    line.text("error", Code.message());
    // The port number is part of the test because these two errors can have other causes on a high
    // port, where the advice would mislead.
    if ((code == EACCES || code == EPERM) && Port < 1024) {
        line.text("hint",
                  "ports below 1024 need CAP_NET_BIND_SERVICE: AmbientCapabilities= in the "
                  "service unit, setcap cap_net_bind_service=+ep on the program, or a lower "
                  "sysctl net.ipv4.ip_unprivileged_port_start");
    } else if (code == EADDRNOTAVAIL) {
        line.text("hint",
                  "no interface has this address (yet): freebind=on in its section binds "
                  "it before it is up");
    } else if (code == EADDRINUSE) {
        line.text("hint", "another program listens on it: ss -ltnp 'sport = :" +
                              std::to_string(Port) + "'");
    }
    // Added after any hint and whether or not there is one, since changing the port is a way out
    // of each of these failures.
    if (!Setting.empty()) {
        line.text("setting", Setting);
    }
    platform::logError(line);
}

void LogStop(std::string_view Reason, int Online) {
    platform::logInfo(platform::LogLine("stop").word("reason", Reason).number("online", Online));
}

void LogStopTimeout(std::size_t Threads, std::string_view Transport, std::string_view Error) {
    platform::LogLine line("stop-timeout");
    line.number("threads", static_cast<long long>(Threads));
    if (Transport != "telnet") {
        line.word("transport", Transport);
    }
    platform::logError(line.text("error", Error));
}

void LogStopped(std::chrono::steady_clock::duration Took, int Killed) {
    platform::logInfo(
        platform::LogLine("stopped").seconds("seconds", Took).number("killed", Killed));
}

}  // namespace nodes
