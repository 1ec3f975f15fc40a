#include "web/WebCaller.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

bool TWebCaller::Pump(TClock::time_point Until, int WakeFd, bool* Woken) {
    pollfd fds[3];
    nfds_t count = 0;
    int wake = -1;
    int socket = -1;
    int relay = -1;
    if (WakeFd >= 0) {
        fds[count] = {WakeFd, POLLIN, 0};
        wake = static_cast<int>(count++);
    }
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
    if (wake >= 0 && fds[wake].revents != 0 && Woken != nullptr) {
        *Woken = true;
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
    std::size_t sent = 0;
    while (sent < inbound.size()) {
        const ssize_t n = platform::retryOnEintr([&] {
            return ::send(FSockets.Relay.get(), inbound.data() + sent, inbound.size() - sent,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        sent = inbound.size();  // the BBS's side is gone; nobody will read these
    }
    inbound.erase(0, sent);
    if (inbound.empty()) {
        std::string().swap(inbound);  // a caller that has stopped typing holds no buffer
    }
}

void TWebCaller::HangUpBbs() {
    WriteToBbs();
    FBbsHungUp = true;
    // The BBS reads what is left and then the end of the stream, as when a
    // Telnet caller hangs up; what it still writes is read and dropped.
    FSockets.HangUp();
}

void TWebCaller::WriteLine(std::string_view Text) {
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

// The bytes the browser's messages carried for the BBS, as the drain's
// source: what the relay has taken out of the WebSocket, and a wait that
// pumps the relay until more comes.
class TWebCaller::TInboundSource : public platform::DrainSource {
public:
    explicit TInboundSource(TWebCaller& Caller) : FCaller(Caller) {}

    ssize_t peek(char* Buffer, std::size_t Size) override { return Copy(Buffer, Size, false); }
    ssize_t take(char* Buffer, std::size_t Size) override { return Copy(Buffer, Size, true); }
    bool wait(std::chrono::milliseconds Timeout) override {
        const auto until = TClock::now() + Timeout;
        while (Inbound().empty() && !FCaller.FLink.InputEnded()) {
            if (!FCaller.Pump(until)) {
                return !Inbound().empty() || FCaller.FLink.InputEnded();
            }
        }
        return true;
    }

private:
    std::string& Inbound() { return FCaller.FLink.Inbound(); }

    ssize_t Copy(char* Buffer, std::size_t Size, bool Take) {
        std::string& inbound = Inbound();
        if (inbound.empty()) {
            if (FCaller.FLink.InputEnded()) {
                return 0;
            }
            errno = EAGAIN;
            return -1;
        }
        const std::size_t count = std::min(Size, inbound.size());
        std::memcpy(Buffer, inbound.data(), count);
        if (Take) {
            inbound.erase(0, count);
        }
        return static_cast<ssize_t>(count);
    }

    TWebCaller& FCaller;
};

platform::DrainResult TWebCaller::DrainFirstLine(std::chrono::milliseconds Wait) {
    struct TStartRelaying {
        bool& Relaying;
        ~TStartRelaying() { Relaying = true; }
    } startRelaying{FRelaying};
    TInboundSource source(*this);
    return platform::drainFirstLine(source, Wait);
}

bool TWebCaller::WaitForBbs(platform::ChildProcess& Child, std::chrono::milliseconds Slice) {
    FRelaying = true;
    if (FBbsPid != Child.pid()) {
        FBbsPid = Child.pid();
        FBbsPidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, FBbsPid, 0)));
    }
    const auto until = TClock::now() + Slice;
    bool exited = false;
    while (!exited && Pump(until, FBbsPidFd.get(), &exited)) {
    }
    // The pidfd tells when the whole process has gone; the child also knows
    // when only its main thread has.
    return exited || Child.waitForEnd(std::chrono::milliseconds(0));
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
        FBbsPidFd.reset();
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
