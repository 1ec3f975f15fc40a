#pragma once

#include <chrono>
#include <string_view>

#include "nodes/Terminating.h"
#include "platform/ChildProcess.h"
#include "platform/TcpConnection.h"

namespace nodes {

// One caller as the handler's road sees it, whatever carries its bytes: a
// Telnet connection, or a web caller whose bytes are relayed to the BBS over a
// socket of its own. The handler uses it from its own thread only.
class TCallerStream {
public:
    virtual ~TCallerStream() = default;

    // The caller's address for the connection list and the log.
    virtual const platform::SocketBinding& Binding() const = 0;
    // "telnet", "web" or "ssh", for the log.
    virtual std::string_view Transport() const = 0;
    // Whether the defences count this caller; a trusted proxy itself is never limited.
    virtual bool Defended() const { return true; }
    // The user name the caller logged in with, its own claim; empty where the
    // transport has none.
    virtual std::string_view ClaimedUser() const { return {}; }
    // The descriptor that the BBS inherits as %H.
    virtual int BbsHandle() const = 0;

    // Sends text + CR LF completely; throws when the caller cannot take it.
    virtual void WriteLine(std::string_view Text) = 0;
    // Swallows the caller's first line or first burst, each wait at most Wait;
    // what comes after the first line feed stays for the BBS. Throws when the
    // caller has gone.
    virtual platform::DrainResult DrainFirstLine(std::chrono::milliseconds Wait) = 0;
    // Waits at most one slice for the BBS's main thread to end, doing whatever
    // the stream needs meanwhile; true once it has ended. The application's
    // terminating wakes it early.
    virtual bool WaitForBbs(platform::ChildProcess& Child, std::chrono::milliseconds Slice) = 0;
    // Ends the caller's stream, exactly once; later calls do nothing.
    virtual void Disconnect() noexcept = 0;
};

// A Telnet caller: the BBS gets the caller's own socket.
class TTelnetCaller : public TCallerStream {
public:
    explicit TTelnetCaller(platform::TcpConnection& Connection) : FConnection(Connection) {}

    const platform::SocketBinding& Binding() const override { return FConnection.binding(); }
    std::string_view Transport() const override { return "telnet"; }
    int BbsHandle() const override { return FConnection.binding().handle; }
    void WriteLine(std::string_view Text) override { FConnection.writeLine(Text); }
    platform::DrainResult DrainFirstLine(std::chrono::milliseconds Wait) override {
        return FConnection.drainFirstLine(Wait);
    }
    bool WaitForBbs(platform::ChildProcess& Child, std::chrono::milliseconds Slice) override {
        return Child.waitForEnd(Slice, ApplicationTerminating.WakeHandle());
    }
    void Disconnect() noexcept override {
        // A stopping server waits for no caller to hang up.
        if (ApplicationTerminating.load()) {
            FConnection.shutdownStream();
        }
        FConnection.disconnect();
    }

private:
    platform::TcpConnection& FConnection;
};

}  // namespace nodes
