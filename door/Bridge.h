#pragma once

#include "door/Cp437.h"
#include "door/DoorOptions.h"
#include "platform/ChildProcess.h"
#include "platform/UniqueFd.h"
#include "telnet/LineEnds.h"
#include "telnet/Peer.h"

#include <chrono>
#include <optional>
#include <string>

namespace door {

// One caller and one program: Telnet towards the caller on the socket, a
// pseudo-terminal towards the program, which leads a session of its own with
// that terminal as its controlling terminal.
class Bridge {
public:
    // Bytes held for the slower side in each direction; beyond them the faster
    // side is not read, so that a caller who stops reading stops the program's
    // output and a program that stops reading stops the caller's typing.
    static constexpr std::size_t kHeld = 64 * 1024;

    Bridge(platform::UniqueFd socket, DoorOptions options, int signalFd);

    // Negotiates, starts the program and relays until the call is over.
    // Returns the exit status for the bridge: the program's own (128 + the
    // signal's number for one that a signal ended), 127 when it could not be
    // started, 0 when the caller left before it started.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    void negotiate();
    // Throws std::system_error when the program cannot be started.
    void startProgram();
    void relay();
    void endProgram();
    // Sends what is left for the caller, for at most `patience`.
    void flushToCaller(std::chrono::milliseconds patience);

    // One poll of the socket, the terminal, the program and the signals, for
    // at most `timeout`; handles what it reports.
    void step(std::chrono::milliseconds timeout);
    void readCaller();
    void writeCaller();
    void readProgram();
    void writeProgram();
    void toCaller(std::string_view programOutput);
    void applyWindowSize();

    platform::UniqueFd socket_;
    DoorOptions options_;
    int signalFd_;
    telnet::Peer peer_;
    telnet::InboundLineEnds lineEnds_;
    telnet::OutboundEncoder encoder_;
    Utf8ToCp437 toCp437_;
    std::string toCallerBuffer_;   // encoded, ready to send
    std::string toProgramBuffer_;  // the caller's data, ready for the terminal

    platform::UniqueFd master_;
    std::optional<platform::ChildProcess> program_;
    std::optional<unsigned> windowSizesApplied_;  // the reports the terminal has had
    bool callerGone_ = false;
    bool signalled_ = false;
    bool programExited_ = false;
    bool terminalClosed_ = false;  // nothing holds the terminal's other side any more
    Clock::time_point lastInput_ = Clock::now();
    Clock::time_point lastOutput_ = Clock::now();
};

}  // namespace door
