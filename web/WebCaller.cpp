#include "web/WebCaller.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "nodes/Terminating.h"
#include "platform/ChildProcess.h"
#include "platform/Deadline.h"
#include "platform/SystemError.h"

namespace web {
namespace {

constexpr std::chrono::milliseconds WriteLineTime{30000};
constexpr int MaxReadsPerRound = 4;

}  // namespace

TWebCaller::TWebCaller(platform::TcpConnection& Connection, platform::SocketBinding Caller,
                       TSubprotocol Protocol, std::string Received, TRelaySockets Sockets,
                       bool Defended)
    : FConnection(Connection),
      FCaller(std::move(Caller)),
      FDefended(Defended),
      FSockets(std::move(Sockets)),
      FLink(Connection.binding().handle, Protocol, std::move(Received)) {
    // What came with the handshake counts as if it had just been read.
    FLink.Read();
}

TWebCaller::~TWebCaller() {
    Disconnect();
}

bool TWebCaller::Pump(TClock::time_point Until, std::span<const int> WakeFds, bool* Woken) {
    constexpr std::size_t MostWakes = 2;
    pollfd fds[MostWakes + 2];
    nfds_t count = 0;
    int socket = -1;
    int relay = -1;
    for (const int wakeFd : WakeFds.first(std::min(WakeFds.size(), MostWakes))) {
        if (wakeFd >= 0) {
            fds[count++] = {wakeFd, POLLIN, 0};
        }
    }
    const nfds_t wakes = count;
    const short socketEvents =
        static_cast<short>((FLink.WantsRead() ? POLLIN : 0) | (FLink.WantsWrite() ? POLLOUT : 0));
    if (socketEvents != 0) {
        fds[count] = {WebSocket(), socketEvents, 0};
        socket = static_cast<int>(count++);
    }
    if (FSockets.Relay.valid()) {
        const bool browserTakesMore = FLink.OutputEnded() || FBbsHungUp || !FLink.OutboundFull();
        short relayEvents = 0;
        if (!FBbsInputEnded && browserTakesMore) {
            relayEvents |= POLLIN;
        }
        if (FRelaying && !FEnding && !FBbsHungUp && !FLink.Inbound().empty()) {
            relayEvents |= POLLOUT;
        }
        if (relayEvents != 0) {
            fds[count] = {FSockets.Relay.get(), relayEvents, 0};
            relay = static_cast<int>(count++);
        }
    }

    const int ready = platform::retryOnEintr(
        [&] { return ::poll(fds, count, platform::pollTimeoutUntil(Until)); });
    if (ready < 0) {
        platform::throwSystemError("poll");
    }
    for (nfds_t wake = 0; wake < wakes; ++wake) {
        if (fds[wake].revents != 0 && Woken != nullptr) {
            *Woken = true;
        }
    }
    if (socket >= 0 && fds[socket].revents != 0) {
        if ((fds[socket].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            FLink.Read();
        }
        if ((fds[socket].revents & (POLLOUT | POLLERR)) != 0) {
            FLink.Write();
        }
    }
    if (relay >= 0 && fds[relay].revents != 0) {
        if ((fds[relay].events & POLLIN) != 0 &&
            (fds[relay].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ReadFromBbs();
        }
        if ((fds[relay].revents & (POLLOUT | POLLERR)) != 0) {
            WriteToBbs();
        }
    }
    // What the browser sent moves on at once, and so does what it is to get.
    WriteToBbs();
    if (FLink.WantsWrite()) {
        FLink.Write();
    }
    if (FEnding) {
        FLink.Inbound().clear();
    }
    if (FRelaying && !FBbsHungUp && FLink.InputEnded()) {
        HangUpBbs();
    }
    return TClock::now() < Until;
}

void TWebCaller::ReadFromBbs() {
    char buffer[RelayChunk];
    for (int round = 0; round < MaxReadsPerRound; ++round) {
        const bool discard = FLink.OutputEnded() || FBbsHungUp;
        if (!discard && FLink.OutboundFull()) {
            return;
        }
        const ssize_t n = platform::retryOnEintr(
            [&] { return ::recv(FSockets.Relay.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
        if (n > 0) {
            if (!discard && !FLink.Send(std::string_view(buffer, static_cast<std::size_t>(n)))) {
                FBbsHungUp = FBbsHungUp || FLink.OutputEnded();
            }
            if (static_cast<std::size_t>(n) < sizeof buffer) {
                return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        // The BBS has closed its side (or its socket failed): a Telnet caller
        // would see the connection end here, so the browser does too.
        FBbsInputEnded = true;
        FLink.Close(1000);
        return;
    }
}

void TWebCaller::WriteToBbs() {
    std::string& inbound = FLink.Inbound();
    if (!FRelaying || FEnding || FBbsHungUp || !FSockets.Relay.valid() || inbound.empty()) {
        return;
    }
    FSockets.SendPending(inbound);
}

void TWebCaller::HangUpBbs() {
    WriteToBbs();
    FBbsHungUp = true;
    // The BBS reads what is left and then the end of the stream, as when a
    // Telnet caller hangs up; what it still writes is read and dropped.
    FSockets.HangUp();
}

void TWebCaller::WriteLine(std::string_view Text) {
    // A line after the BBS's start (BUSY for a BBS that started but could
    // not be watched) follows whatever that BBS wrote, as it would on a
    // Telnet caller's stream; the server still holds the BBS's end, so this
    // takes what is there and never waits.
    if (FRelaying && FSockets.Relay.valid() && !FBbsInputEnded) {
        ReadFromBbs();
    }
    std::string line;
    line.reserve(Text.size() + 2);
    line.append(Text).append("\r\n");
    if (!FLink.Send(line)) {
        throw platform::ConnectionClosed("the browser has gone");
    }
    const auto until = TClock::now() + WriteLineTime;
    while (FLink.QueuedBytes() > 0 && !FLink.OutputEnded() && Pump(until)) {
    }
    if (FLink.QueuedBytes() > 0) {
        throw platform::ConnectionClosed("the browser takes nothing");
    }
}

platform::DrainResult TWebCaller::DrainFirstLine(std::chrono::milliseconds Wait) {
    struct TStartRelaying {
        bool& Relaying;
        ~TStartRelaying() { Relaying = true; }
    } startRelaying{FRelaying};
    platform::HeldBytesSource source(
        FLink.Inbound(), [this] { return FLink.InputEnded(); },
        [this](TClock::time_point Until) { return Pump(Until); });
    return platform::drainFirstLine(source, Wait);
}

bool TWebCaller::WaitForBbs(platform::ChildProcess& Child, std::chrono::milliseconds Slice) {
    FRelaying = true;
    const auto until = TClock::now() + Slice;
    // The BBS's end, and the application's terminating, end the wait at once.
    const int wakes[] = {Child.endHandle(), nodes::ApplicationTerminating.WakeHandle()};
    bool woken = false;
    while (!woken && Pump(until, wakes, &woken)) {
    }
    // The child tells whether it was its end (and, when the watch does not
    // look for it, whether its main thread has ended while others still run).
    return Child.waitForEnd(std::chrono::milliseconds(0));
}

void TWebCaller::Disconnect() noexcept {
    if (FDisconnected) {
        return;
    }
    FDisconnected = true;
    FEnding = true;
    try {
        // The BBS has ended: without our copy of its end, the relay reaches the
        // end of what it wrote.
        FSockets.CloseBbs();
        const auto flushUntil = TClock::now() + FlushTime;
        while (FSockets.Relay.valid() && !FBbsInputEnded && !FLink.OutputEnded() &&
               Pump(flushUntil)) {
        }
        FLink.Close(1000);
        while (!FLink.OutputEnded() && Pump(flushUntil)) {
        }
        // The browser's answer to the close, so that closing the socket cannot
        // reset the connection under bytes it has not read yet.
        const auto closeUntil = TClock::now() + CloseTime;
        while (FLink.OutputEnded() && !FLink.Failed() && !FLink.InputEnded() && Pump(closeUntil)) {
        }
    } catch (...) {
    }
    FSockets.Relay.reset();
    // A stopping server waits for no browser to hang up.
    if (nodes::ApplicationTerminating.load()) {
        FConnection.shutdownStream();
    }
    FConnection.disconnect();
}

}  // namespace web
