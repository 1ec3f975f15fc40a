#include "web/WebConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "nodes/Admission.h"
#include "nodes/ConnectionHandler.h"
#include "nodes/NodeEvents.h"
#include "nodes/Terminating.h"
#include "platform/Deadline.h"
#include "platform/EventLog.h"
#include "platform/SystemError.h"
#include "platform/TcpConnection.h"
#include "web/ForwardedFor.h"
#include "web/HttpRequest.h"
#include "web/WebCaller.h"
#include "web/WebHandshake.h"
#include "web/WebSocketLink.h"

namespace web {
namespace {

using TClock = std::chrono::steady_clock;

constexpr std::chrono::seconds ResponseTime{30};
// How long an answered request's connection waits for the client to close
// (see TcpConnection::disconnect), and for a BUSY to go out.
constexpr std::chrono::milliseconds LingerTime{1000};
constexpr std::size_t ReceiveSize = 4096;

bool SendAll(int Fd, std::string_view Bytes, TClock::time_point Until) {
    while (!Bytes.empty()) {
        const ssize_t n = platform::retryOnEintr(
            [&] { return ::send(Fd, Bytes.data(), Bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (n > 0) {
            Bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        pollfd waiting{Fd, POLLOUT, 0};
        if (platform::retryOnEintr(
                [&] { return ::poll(&waiting, 1, platform::pollTimeoutUntil(Until)); }) <= 0) {
            return false;
        }
    }
    return true;
}

void LogHttp(const std::string& Address, std::uint16_t Port, const THttpRequest* Request,
             int Status) {
    platform::LogLine line("http");
    line.address("from", Address, Port);
    if (Request != nullptr) {
        line.text("method", Request->Method).text("path", Request->Path());
    }
    line.number("status", Status);
    platform::EventLog::instance().writeLimited(
        platform::Severity::Info, "http status=" + std::to_string(Status), Address, line);
}

void Answer(platform::TcpConnection& Connection, int Status, const std::string& Address,
            std::uint16_t Port, const THttpRequest* Request) {
    LogHttp(Address, Port, Request, Status);
    SendAll(Connection.binding().handle, StatusResponse(Status), TClock::now() + ResponseTime);
    Connection.disconnect(LingerTime);
}

// As for a Telnet caller who goes before its greeting.
void LogGoneBeforeGreeting(const std::string& Address, std::uint16_t Port) {
    // A stop ends the stream itself: that caller did not go.
    if (nodes::ApplicationTerminating.load()) {
        return;
    }
    platform::logInfo(platform::LogLine("gone")
                          .address("from", Address, Port)
                          .word("where", "greeting")
                          .word("transport", "web"));
}

// The one place where a web caller is let in, by its own address (the
// browser's, or the one a trusted proxy named), as a Telnet caller is at its
// accept: block and allow lists and the automatic ban. Only upgrade requests
// come here, never a request for a file, so a page load counts once. A
// trusted proxy itself is never refused.
bool AdmitWebCaller(const TRequestSource& Source, nodes::TAdmission* Admission,
                    std::uint16_t Port) {
    if (Admission == nullptr || Source.TrustedProxy) {
        return true;
    }
    return Admission->Admit(Source.Address, Port) == nodes::TAdmission::TVerdict::Admitted;
}

// A request that did not come in time (or gave way to a newer one): 408 when
// it had begun, and it counts towards the ban as an upgrade does, since slow
// requests are how the web port's table would be held. A connection that said
// nothing (a browser's preconnect, as often as not) is closed unanswered and
// not counted.
void CloseSlowRequest(platform::TcpConnection& Connection, const std::string& Received,
                      const TWebServer::TShared& Shared, bool FromProxy) {
    const platform::SocketBinding& binding = Connection.binding();
    if (Received.empty()) {
        Connection.disconnect();
        return;
    }
    Answer(Connection, 408, binding.peerAddress, binding.peerPort, nullptr);
    if (Shared.Service.Admission && !FromProxy) {
        Shared.Service.Admission->Admit(binding.peerAddress, binding.peerPort);
    }
}

// The request's head, read within the handshake time; nothing when the
// caller went or did not finish in time (it has been answered then).
std::optional<THeadResult> ReadHead(platform::TcpConnection& Connection, TClock::time_point Until,
                                    std::string& Received, THandshakeSlots::TSlot& Slot,
                                    const TWebServer::TShared& Shared, bool FromProxy) {
    const platform::SocketBinding& binding = Connection.binding();
    char buffer[ReceiveSize];
    for (;;) {
        THeadResult head = ParseRequestHead(Received);
        if (head.State != THeadState::Incomplete) {
            if (Slot.FinishReading()) {
                break;  // too late: its place has gone to a newer request
            }
            return head;
        }
        pollfd waiting{binding.handle, POLLIN, 0};
        const int ready = platform::retryOnEintr(
            [&] { return ::poll(&waiting, 1, platform::pollTimeoutUntil(Until)); });
        if (ready == 0) {
            Slot.FinishReading();
            break;
        }
        const ssize_t n = ready < 0 ? -1 : platform::retryOnEintr([&] {
            return ::recv(binding.handle, buffer, sizeof buffer, MSG_DONTWAIT);
        });
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (Slot.FinishReading()) {
                break;
            }
            Connection.disconnect();
            return std::nullopt;
        }
        if (n > 0) {
            Received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    CloseSlowRequest(Connection, Received, Shared, FromProxy);
    return std::nullopt;
}

void ServeFile(platform::TcpConnection& Connection, const THttpRequest& Request,
               const TPageFile& File) {
    const auto until = TClock::now() + ResponseTime;
    const int fd = Connection.binding().handle;
    const TFileAnswer answer = FileAnswer(Request, File);
    if (SendAll(fd, answer.Head, until) && SendAll(fd, answer.Body, until)) {
        Connection.disconnect(LingerTime);
    } else {
        Connection.disconnect();
    }
}

// A caller that cannot be served for want of descriptors or ports hears what
// a Telnet caller hears then: the greeting and BUSY, and the call ends.
void TellBusy(platform::TcpConnection& Connection, const TWebServer::TShared& Shared,
              TSubprotocol Protocol) {
    const int fd = Connection.binding().handle;
    {
        TWebSocketLink link(fd, Protocol);
        for (const std::string& line : Shared.Options.GreetingLines) {
            link.Send(line + "\r\n");
        }
        link.Send("BUSY\r\n");
        link.Close(1000);
        const auto until = TClock::now() + LingerTime;
        while (link.WantsWrite() && TClock::now() < until) {
            link.Write();
            pollfd waiting{fd, POLLOUT, 0};
            platform::retryOnEintr(
                [&] { return ::poll(&waiting, 1, platform::pollTimeoutUntil(until)); });
        }
    }
    Connection.disconnect(LingerTime);
}

void StartCaller(platform::TcpConnection& Connection, const TWebServer::TShared& Shared,
                 const TRoute& Route, const TRequestSource& Source, std::string Received,
                 THandshakeSlots::TSlot& Slot) {
    const platform::SocketBinding& binding = Connection.binding();
    const std::uint16_t callerPort =
        Source.ViaProxy ? 0 : binding.peerPort;  // a proxy names no port
    if (!AdmitWebCaller(Source, Shared.Service.Admission.get(), callerPort)) {
        // As at a Telnet accept: not a byte for a refused caller.
        Connection.disconnect();
        return;
    }
    Slot.Release();
    if (!SendAll(binding.handle, UpgradeResponse(Route), TClock::now() + ResponseTime)) {
        LogGoneBeforeGreeting(Source.Address, callerPort);
        Connection.disconnect();
        return;
    }
    platform::SocketBinding caller = binding;
    caller.peerAddress = Source.Address;
    caller.peerPort = callerPort;
    TRelaySockets sockets;
    try {
        sockets = Shared.Relays->Connect();
    } catch (const std::system_error& error) {
        // No relay pair: the machine is out of descriptors, ports or memory.
        nodes::LogBusy({Source.Address, callerPort, "web"}, RelayFailureReason(error),
                       error.what());
        TellBusy(Connection, Shared, Route.Protocol);
        return;
    }
    TWebCaller webCaller(Connection, std::move(caller), Route.Protocol, std::move(Received),
                         std::move(sockets), !Source.TrustedProxy);
    try {
        for (const std::string& line : Shared.Options.GreetingLines) {
            webCaller.WriteLine(line);
        }
    } catch (...) {
        // Reset, half-closed or speaking no WebSocket: the caller's end disconnects.
        LogGoneBeforeGreeting(Source.Address, callerPort);
        return;
    }
    nodes::SrvExecute(webCaller, Shared.Service);
}

}  // namespace

void ServeWebConnection(platform::TcpConnection& Connection, const TWebServer::TShared& Shared) {
    // Whatever happens, the connection ends here.
    struct TEnd {
        platform::TcpConnection& Connection;
        ~TEnd() { Connection.disconnect(); }
    } end{Connection};

    const platform::SocketBinding& binding = Connection.binding();
    int nonBlocking = 1;
    ::ioctl(binding.handle, FIONBIO, &nonBlocking);
    // Each answer and frame goes out when it is due: with Nagle's algorithm a
    // small write waits for the browser's (delayed) acknowledgement of the
    // one before, and a call's close frame came about 40 ms after its BBS.
    const int noDelay = 1;
    ::setsockopt(binding.handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const auto& settings = Shared.Options.Settings;
    const bool fromProxy = IsTrustedProxy(binding.peerAddress, settings.TrustedProxies);

    THandshakeSlots::TSlot slot =
        THandshakeSlots::Enter(Shared.Slots, binding.peerAddress, !fromProxy, binding.handle);
    if (!slot) {
        nodes::LogRefused({binding.peerAddress, binding.peerPort, "web"}, "over-limit",
                          "handshakes");
        SendAll(binding.handle, StatusResponse(503), TClock::now() + LingerTime);
        Connection.disconnect();
        return;
    }

    std::string received;
    const auto head = ReadHead(Connection, TClock::now() + Shared.Options.HandshakeTime, received,
                               slot, Shared, fromProxy);
    if (!head) {
        return;
    }
    if (head->State == THeadState::Bad) {
        Answer(Connection, head->Status, binding.peerAddress, binding.peerPort, nullptr);
        return;
    }
    const THttpRequest& request = head->Request;
    const auto source = ResolveRequestSource(binding.peerAddress, request, settings.TrustedProxies);
    if (!source) {
        Answer(Connection, 400, binding.peerAddress, binding.peerPort, &request);
        return;
    }
    const std::uint16_t port = source->ViaProxy ? 0 : binding.peerPort;
    const TRoute route = RouteRequest(request, Shared.Files->All(), settings.Origins);
    switch (route.Action) {
        case TRouteAction::ServeFile:
            ServeFile(Connection, request, *route.File);
            return;
        case TRouteAction::Reply:
            Answer(Connection, route.Status, source->Address, port, &request);
            return;
        case TRouteAction::StartCaller:
            StartCaller(Connection, Shared, route, *source, received.substr(head->Length), slot);
            return;
    }
}

}  // namespace web
