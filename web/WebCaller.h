#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "nodes/CallerStream.h"
#include "platform/TcpConnection.h"
#include "platform/UniqueFd.h"
#include "web/RelaySockets.h"
#include "web/WebSocketLink.h"

namespace web {

// A caller from a web browser, after its handshake, on the handler's road.
// The BBS gets one end of a loopback TCP pair; the handler's own thread relays
// the other end to and from the WebSocket while it waits for the BBS, with
// bounded buffers both ways: no more is read from the BBS while the
// browser's side is full, and no more from the browser while the BBS's is.
class TWebCaller : public nodes::TCallerStream {
public:
    // How long the last bytes of a call may take to reach the browser, and
    // how long its answer to the closing handshake is waited for.
    static constexpr std::chrono::milliseconds FlushTime{5000};
    static constexpr std::chrono::milliseconds CloseTime{1000};
    static constexpr std::size_t RelayChunk = 32 * 1024;

    // Caller: the binding with the caller's own address (the browser's, or
    // the one a trusted proxy named). Sockets: the relay pair for its BBS.
    // Defended: false for a trusted proxy itself, which no defence limits.
    TWebCaller(platform::TcpConnection& Connection, platform::SocketBinding Caller,
               TSubprotocol Protocol, std::string Received, TRelaySockets Sockets,
               bool Defended = true);
    ~TWebCaller() override;

    const platform::SocketBinding& Binding() const override { return FCaller; }
    std::string_view Transport() const override { return "web"; }
    bool Defended() const override { return FDefended; }
    int BbsHandle() const override { return FSockets.Bbs.get(); }
    void WriteLine(std::string_view Text) override;
    platform::DrainResult DrainFirstLine(std::chrono::milliseconds Wait) override;
    bool WaitForBbs(platform::ChildProcess& Child, std::chrono::milliseconds Slice) override;
    // Passes on what the BBS left, ends the WebSocket with a closing
    // handshake, then the connection.
    void Disconnect() noexcept override;

private:
    using TClock = std::chrono::steady_clock;

    // One round of the relay: waits until something can move (or Until, or
    // one of WakeFds is readable), then moves it. False once Until has passed.
    bool Pump(TClock::time_point Until, std::span<const int> WakeFds = {}, bool* Woken = nullptr);
    void ReadFromBbs();
    void WriteToBbs();
    // The browser has gone: the BBS sees its caller hang up.
    void HangUpBbs();
    int WebSocket() const { return FConnection.binding().handle; }

    platform::TcpConnection& FConnection;
    platform::SocketBinding FCaller;
    bool FDefended;
    TRelaySockets FSockets;
    TWebSocketLink FLink;
    bool FRelaying = false;       // the drain is over: the browser's bytes go to the BBS
    bool FBbsInputEnded = false;  // the BBS has closed its sending side
    bool FBbsHungUp = false;      // the browser has gone, and the BBS has been told
    bool FEnding = false;         // the BBS has ended: only its last bytes still go out
    bool FDisconnected = false;
};

}  // namespace web
