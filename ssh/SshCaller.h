#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "nodes/CallerStream.h"
#include "platform/TcpConnection.h"
#include "platform/UniqueFd.h"
#include "ssh/BbsTelnetClient.h"
#include "web/RelaySockets.h"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace door {
class Utf8ToCp437;
}

namespace ssh {

// What the caller's pty-req and login told.
struct TTerminal {
    std::string Type;
    int Columns = 80;
    int Rows = 24;
    std::string User;  // the caller's claim, printable ASCII of at most 64 bytes
};

// An SSH caller with its shell channel, on the handler's road. The BBS gets
// one end of a loopback TCP pair; the caller's own thread relays the other
// end to and from the channel as the BBS's Telnet client, with bounded
// buffers both ways: the BBS is read no further while libssh holds unsent
// output for the caller, whatever window the client grants, and the caller
// no further while the BBS has not taken its keys.
class TSshCaller : public nodes::TCallerStream {
public:
    static constexpr std::chrono::milliseconds FlushTime{5000};
    static constexpr std::size_t RelayChunk = 32 * 1024;

    TSshCaller(platform::TcpConnection& Connection, ssh_session_struct* Session,
               ssh_channel_struct* Channel, const TTerminal& Terminal, bool Utf8,
               web::TRelaySockets Sockets);
    ~TSshCaller() override;

    const platform::SocketBinding& Binding() const override { return FConnection.binding(); }
    std::string_view Transport() const override { return "ssh"; }
    std::string_view ClaimedUser() const override { return FUser; }
    int BbsHandle() const override { return FSockets.Bbs.get(); }
    void WriteLine(std::string_view Text) override;
    platform::DrainResult DrainFirstLine(std::chrono::milliseconds Wait) override;
    bool WaitForBbs(platform::ChildProcess& Child, std::chrono::milliseconds Slice) override;
    // Passes on what the BBS left, then the BBS's exit status, and closes the channel.
    void Disconnect() noexcept override;

    // A window-change of the caller's terminal.
    void Resize(int Columns, int Rows);

private:
    using TClock = std::chrono::steady_clock;

    // One round of the relay: waits until something can move (or Until, or
    // WakeFd is readable), then moves it. False once Until has passed.
    bool Pump(TClock::time_point Until, int WakeFd = -1, bool* Woken = nullptr);

    // Passes on what libssh holds for the caller; true while some is left.
    bool LibsshHoldsOutput();
    void ReadFromCaller();
    void WriteToCaller();
    void ReadFromBbs();
    void WriteToBbs();
    void HangUpBbs();

    platform::TcpConnection& FConnection;
    ssh_session_struct* FSession;
    ssh_channel_struct* FChannel;
    std::string FUser;
    bool FUtf8;
    web::TRelaySockets FSockets;
    TBbsTelnetClient FTelnet;
    std::unique_ptr<door::Utf8ToCp437> FToCp437;
    std::string FInbound;   // the caller's keys, as typed
    std::string FToBbs;     // Telnet bytes for the BBS
    std::string FOutbound;  // for the caller's terminal
    platform::UniqueFd FBbsPidFd;
    pid_t FBbsPid = -1;
    int FExitStatus = 0;
    bool FRelaying = false;
    bool FBbsInputEnded = false;
    bool FBbsHungUp = false;
    bool FCallerGone = false;
    bool FEnding = false;
    bool FDisconnected = false;
};

}  // namespace ssh
