#include "ssh/SshCaller.h"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "door/Cp437.h"
#include "nodes/Terminating.h"
#include "platform/ChildProcess.h"
#include "platform/Deadline.h"
#include "platform/FirstLineDrain.h"
#include "platform/SystemError.h"

namespace ssh {
namespace {

constexpr std::chrono::milliseconds WriteLineTime{30000};
constexpr int MaxReadsPerRound = 4;

}  // namespace

TSshCaller::TSshCaller(platform::TcpConnection& Connection, ssh_session_struct* Session,
                       ssh_channel_struct* Channel, const TTerminal& Terminal, bool Utf8,
                       web::TRelaySockets Sockets)
    : FConnection(Connection),
      FSession(Session),
      FChannel(Channel),
      FUser(Terminal.User),
      FUtf8(Utf8),
      FSockets(std::move(Sockets)),
      FTelnet(Terminal.Type, Terminal.Columns, Terminal.Rows) {
    if (FUtf8) {
        FToCp437 = std::make_unique<door::Utf8ToCp437>();
    }
}

TSshCaller::~TSshCaller() {
    Disconnect();
}

bool TSshCaller::LibsshHoldsOutput() {
    if (FCallerGone) {
        return false;
    }
    // Writes what the socket takes now; SSH_AGAIN while bytes are left.
    const int flushed = ssh_blocking_flush(FSession, 0);
    if (flushed == SSH_ERROR) {
        FCallerGone = true;
        return false;
    }
    return flushed == SSH_AGAIN;
}

void TSshCaller::Resize(int Columns, int Rows) {
    FTelnet.Resize(Columns, Rows, FToBbs);
}

bool TSshCaller::Pump(TClock::time_point Until, int WakeFd, bool* Woken) {
    // What can move now moves before the wait.
    WriteToCaller();
    WriteToBbs();
    pollfd fds[3];
    nfds_t count = 0;
    int wake = -1;
    int relay = -1;
    if (WakeFd >= 0) {
        fds[count] = {WakeFd, POLLIN, 0};
        wake = static_cast<int>(count++);
    }
    const bool holdsOutput = !FCallerGone && LibsshHoldsOutput();
    if (!FCallerGone) {
        short events = holdsOutput ? POLLOUT : 0;
        // A window the client has shut opens with a packet of its own.
        if ((FInbound.size() < RelayChunk && FToBbs.size() < RelayChunk) || !FOutbound.empty()) {
            events |= POLLIN;
        }
        if (events != 0) {
            // Its readiness needs no look: libssh is asked for the caller's bytes after every wait.
            fds[count++] = {ssh_get_fd(FSession), events, 0};
        }
    }
    if (FSockets.Relay.valid()) {
        // What the BBS wrote is read once the caller has taken the last of it,
        // or dropped once the caller has gone.
        const bool callerTakesMore = FCallerGone || (FOutbound.empty() && !holdsOutput);
        short events = 0;
        if (!FBbsInputEnded && callerTakesMore) {
            events |= POLLIN;
        }
        if (!FEnding && !FBbsHungUp && !FToBbs.empty()) {
            events |= POLLOUT;
        }
        if (events != 0) {
            fds[count] = {FSockets.Relay.get(), events, 0};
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
    // libssh may hold the caller's bytes already, read along with other packets.
    ReadFromCaller();
    if (relay >= 0 && fds[relay].revents != 0) {
        if ((fds[relay].events & POLLIN) != 0 &&
            (fds[relay].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ReadFromBbs();
        }
    }
    WriteToBbs();
    WriteToCaller();
    if (FEnding) {
        FInbound.clear();
    }
    if (FRelaying && !FBbsHungUp && FCallerGone) {
        HangUpBbs();
    }
    return TClock::now() < Until;
}

void TSshCaller::ReadFromCaller() {
    if (FCallerGone) {
        return;
    }
    char buffer[RelayChunk];
    while (FInbound.size() < RelayChunk && FToBbs.size() < RelayChunk) {
        const int n = ssh_channel_read_nonblocking(
            FChannel, buffer, static_cast<uint32_t>(RelayChunk - FInbound.size()), 0);
        if (n > 0) {
            FInbound.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == SSH_ERROR || ssh_channel_is_eof(FChannel) != 0 ||
            ssh_channel_is_closed(FChannel) != 0) {
            FCallerGone = true;
        }
        break;
    }
    if (FRelaying && !FEnding && !FInbound.empty()) {
        if (FToCp437) {
            std::string cp437;
            FToCp437->convert(FInbound, cp437);
            FTelnet.FromCaller(cp437, FToBbs);
        } else {
            FTelnet.FromCaller(FInbound, FToBbs);
        }
        FInbound.clear();
    }
}

void TSshCaller::WriteToCaller() {
    if (FCallerGone) {
        FOutbound.clear();
        return;
    }
    while (!FOutbound.empty() && !LibsshHoldsOutput()) {
        const int n =
            ssh_channel_write(FChannel, FOutbound.data(),
                              static_cast<uint32_t>(std::min(FOutbound.size(), RelayChunk)));
        if (n == SSH_ERROR) {
            FCallerGone = true;
            FOutbound.clear();
            return;
        }
        if (n == 0) {
            break;  // the client's window is shut: its next adjust wakes the poll
        }
        FOutbound.erase(0, static_cast<std::size_t>(n));
    }
    if (FOutbound.empty()) {
        std::string().swap(FOutbound);
    }
}

void TSshCaller::ReadFromBbs() {
    char buffer[RelayChunk];
    for (int round = 0; round < MaxReadsPerRound; ++round) {
        if (!FCallerGone && (!FOutbound.empty() || LibsshHoldsOutput())) {
            return;
        }
        const ssize_t n = platform::retryOnEintr(
            [&] { return ::recv(FSockets.Relay.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
        if (n > 0) {
            std::string data;
            FTelnet.FromBbs(std::string_view(buffer, static_cast<std::size_t>(n)), data, FToBbs);
            if (!FCallerGone) {
                FOutbound += FUtf8 ? door::cp437ToUtf8(data) : data;
                WriteToCaller();
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        FBbsInputEnded = true;
        return;
    }
}

void TSshCaller::WriteToBbs() {
    if (FEnding || FBbsHungUp || !FSockets.Relay.valid() || FToBbs.empty()) {
        return;
    }
    FSockets.SendPending(FToBbs);
}

void TSshCaller::HangUpBbs() {
    WriteToBbs();
    FBbsHungUp = true;
    // As when a Telnet caller hangs up: the BBS reads the end of its stream.
    ::shutdown(FSockets.Relay.get(), SHUT_WR);
}

void TSshCaller::WriteLine(std::string_view Text) {
    // A line after the BBS's start (BUSY for a BBS that started but could
    // not be watched) follows whatever that BBS wrote, as on a Telnet
    // caller's stream; the server still holds the BBS's end, so this never waits.
    if (FRelaying && FSockets.Relay.valid() && !FBbsInputEnded) {
        ReadFromBbs();
    }
    FOutbound.append(Text).append("\r\n");
    WriteToCaller();
    const auto until = TClock::now() + WriteLineTime;
    while ((!FOutbound.empty() || LibsshHoldsOutput()) && !FCallerGone && Pump(until)) {
    }
    if (FCallerGone) {
        throw platform::ConnectionClosed("the SSH caller has gone");
    }
    if (!FOutbound.empty() || LibsshHoldsOutput()) {
        throw platform::ConnectionClosed("the SSH caller takes nothing");
    }
}

platform::DrainResult TSshCaller::DrainFirstLine(std::chrono::milliseconds Wait) {
    struct TStartRelaying {
        bool& Relaying;
        ~TStartRelaying() { Relaying = true; }
    } startRelaying{FRelaying};
    platform::HeldBytesSource source(
        FInbound, [this] { return FCallerGone; },
        [this](TClock::time_point Until) { return Pump(Until); });
    return platform::drainFirstLine(source, Wait);
}

bool TSshCaller::WaitForBbs(platform::ChildProcess& Child, std::chrono::milliseconds Slice) {
    FRelaying = true;
    if (FBbsPid != Child.pid()) {
        FBbsPid = Child.pid();
        FBbsPidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, FBbsPid, 0)));
    }
    const auto until = TClock::now() + Slice;
    bool exited = false;
    while (!exited && Pump(until, FBbsPidFd.get(), &exited)) {
    }
    if (exited) {
        // Its status for the channel, looked at and left for the reaper.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(FBbsPid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
            info.si_pid == FBbsPid) {
            FExitStatus = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        }
    }
    return exited || Child.waitForEnd(std::chrono::milliseconds(0));
}

void TSshCaller::Disconnect() noexcept {
    if (FDisconnected) {
        return;
    }
    FDisconnected = true;
    FEnding = true;
    try {
        FSockets.Bbs.reset();
        FBbsPidFd.reset();
        const auto flushUntil = TClock::now() + FlushTime;
        while (FSockets.Relay.valid() && !FBbsInputEnded && !FCallerGone && Pump(flushUntil)) {
        }
        while (!FCallerGone && (!FOutbound.empty() || LibsshHoldsOutput()) && Pump(flushUntil)) {
        }
        if (!FCallerGone && !nodes::ApplicationTerminating.load()) {
            ssh_channel_request_send_exit_status(FChannel, FExitStatus);
            ssh_channel_send_eof(FChannel);
            ssh_channel_close(FChannel);
            while (LibsshHoldsOutput() && Pump(flushUntil)) {
            }
        }
    } catch (...) {
    }
    FSockets.Relay.reset();
    if (nodes::ApplicationTerminating.load()) {
        FConnection.shutdownStream();
    }
}

}  // namespace ssh
