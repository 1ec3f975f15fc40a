#include "web/WebConnection.h"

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
#include "platform/EventLog.h"
#include "platform/Ipv4Network.h"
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
constexpr std::chrono::milliseconds LingerTime{1000};
constexpr std::size_t ReceiveSize = 4096;

int MillisecondsUntil(TClock::time_point Until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(Until - TClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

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
        if (platform::retryOnEintr([&] { return ::poll(&waiting, 1, MillisecondsUntil(Until)); }) <=
            0) {
            return false;
        }
    }
    return true;
}

// The answer is out; the client's last bytes are read before the close, so
// that the close cannot reset the connection under an answer not yet read.
void LingeringClose(platform::TcpConnection& Connection) {
    const int fd = Connection.binding().handle;
    ::shutdown(fd, SHUT_WR);
    const auto until = TClock::now() + LingerTime;
    char buffer[ReceiveSize];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (platform::retryOnEintr([&] { return ::poll(&waiting, 1, MillisecondsUntil(until)); }) <=
            0) {
            break;
        }
        if (platform::retryOnEintr(
                [&] { return ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT); }) <= 0) {
            break;
        }
    }
    Connection.disconnect();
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
    LingeringClose(Connection);
}

// The one place where a web caller is let in, by its own address (the
// browser's, or the one a trusted proxy named), as a Telnet caller is at its
// accept: block and allow lists and the automatic ban. Only upgrade requests
// come here, never a request for a file, so a page load counts once. A
// trusted proxy itself is never refused; an address the defences cannot judge
// (IPv6, as a proxy may name one) is refused only by an allow list, which
// cannot hold it.
bool AdmitWebCaller(const TRequestSource& Source, nodes::TAdmission* Admission,
                    std::uint16_t Port) {
    if (Admission == nullptr || Source.TrustedProxy) {
        return true;
    }
    if (!platform::parseIpv4Address(Source.Address)) {
        if (Admission->Settings().AllowList.empty()) {
            return true;
        }
        platform::EventLog::instance().writeLimited(platform::Severity::Info,
                                                    "refused reason=not-allowed", Source.Address,
                                                    platform::LogLine("refused")
                                                        .address("from", Source.Address, Port)
                                                        .word("reason", "not-allowed"));
        return false;
    }
    return Admission->Admit(Source.Address, Port) == nodes::TAdmission::TVerdict::Admitted;
}

// The request's head, read within the handshake time; nothing when the
// caller went or did not finish in time (it has been answered then).
std::optional<THeadResult> ReadHead(platform::TcpConnection& Connection, TClock::time_point Until,
                                    std::string& Received) {
    const platform::SocketBinding& binding = Connection.binding();
    char buffer[ReceiveSize];
    for (;;) {
        THeadResult head = ParseRequestHead(Received);
        if (head.State != THeadState::Incomplete) {
            return head;
        }
        pollfd waiting{binding.handle, POLLIN, 0};
        const int ready =
            platform::retryOnEintr([&] { return ::poll(&waiting, 1, MillisecondsUntil(Until)); });
        if (ready == 0) {
            if (!Received.empty()) {
                Answer(Connection, 408, binding.peerAddress, binding.peerPort, nullptr);
            } else {
                Connection.disconnect();
            }
            return std::nullopt;
        }
        const ssize_t n = ready < 0 ? -1 : platform::retryOnEintr([&] {
            return ::recv(binding.handle, buffer, sizeof buffer, MSG_DONTWAIT);
        });
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            Connection.disconnect();
            return std::nullopt;
        }
        if (n > 0) {
            Received.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

void ServeFile(platform::TcpConnection& Connection, const TPageFile& File) {
    const auto until = TClock::now() + ResponseTime;
    const int fd = Connection.binding().handle;
    if (SendAll(fd, FileResponseHead(File), until) && SendAll(fd, File.Body, until)) {
        LingeringClose(Connection);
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
            platform::retryOnEintr([&] { return ::poll(&waiting, 1, MillisecondsUntil(until)); });
        }
    }
    LingeringClose(Connection);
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
        Connection.disconnect();
        return;
    }
    platform::SocketBinding caller = binding;
    caller.peerAddress = Source.Address;
    caller.peerPort = callerPort;
    TRelaySockets sockets;
    try {
        sockets = OpenRelaySockets();
    } catch (const std::system_error& error) {
        // No relay pair: the machine is out of descriptors or ports.
        platform::EventLog::instance().writeLimited(
            platform::Severity::Error, "busy reason=descriptors", Source.Address,
            platform::LogLine("busy")
                .address("from", Source.Address, binding.peerPort)
                .word("reason", "descriptors")
                .word("transport", "web")
                .text("error", error.code().message()));
        TellBusy(Connection, Shared, Route.Protocol);
        return;
    }
    // The browser's own connection (or its proxy's) fails when its network
    // vanishes; the relay then hangs up the BBS.
    nodes::KeepCallerAlive(Connection.binding(), Shared.Service);
    TWebCaller webCaller(Connection, std::move(caller), Route.Protocol, std::move(Received),
                         std::move(sockets), !Source.TrustedProxy);
    try {
        for (const std::string& line : Shared.Options.GreetingLines) {
            webCaller.WriteLine(line);
        }
    } catch (...) {
        return;  // gone before its greeting; the caller's end disconnects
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
    const auto& settings = Shared.Options.Settings;
    const bool fromProxy = IsTrustedProxy(binding.peerAddress, settings.TrustedProxies);

    THandshakeSlots::TSlot slot =
        THandshakeSlots::Enter(Shared.Slots, binding.peerAddress, !fromProxy);
    if (!slot) {
        platform::EventLog::instance().writeLimited(
            platform::Severity::Info, "refused reason=over-limit", binding.peerAddress,
            platform::LogLine("refused")
                .address("from", binding.peerAddress, binding.peerPort)
                .word("reason", "over-limit")
                .word("limit", "handshakes"));
        SendAll(binding.handle, StatusResponse(503), TClock::now() + LingerTime);
        Connection.disconnect();
        return;
    }

    std::string received;
    const auto head = ReadHead(Connection, TClock::now() + Shared.Options.HandshakeTime, received);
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
    const TRoute route = RouteRequest(request, Shared.Options.Files, settings.Origins);
    switch (route.Action) {
        case TRouteAction::ServeFile:
            ServeFile(Connection, *route.File);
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
