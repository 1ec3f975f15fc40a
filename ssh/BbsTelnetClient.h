#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telnet/Decoder.h"
#include "telnet/OptionStates.h"

namespace ssh {

// The SSH caller's side of the BBS's Telnet: a BBS on this server speaks
// Telnet on %H, and an SSH terminal would show its commands as junk. Echo and
// suppress-go-ahead are accepted from the BBS; the terminal type and the
// window size are told when asked (and the size again on every change);
// every other option is refused. No Telnet command reaches the terminal.
class TBbsTelnetClient {
public:
    static constexpr std::size_t MaxTerminalType = 40;

    // TerminalType: the pty-req's TERM (printable ASCII, at most
    // MaxTerminalType bytes are told); empty: the BBS is told "UNKNOWN".
    TBbsTelnetClient(std::string_view TerminalType, int Columns, int Rows);

    // The BBS's bytes: its data is appended to ForCaller, what we answer to ForBbs.
    void FromBbs(std::string_view Raw, std::string& ForCaller, std::string& ForBbs);
    // The caller's keys as Telnet data: 255 doubled, and the CR of Enter sent as
    // CR NUL, so that the BBS never takes the next key as part of a line end.
    void FromCaller(std::string_view Keys, std::string& ForBbs);
    // A new window size; appends its report for the BBS once the BBS asked for it.
    void Resize(int Columns, int Rows, std::string& ForBbs);

private:
    std::string WindowReport() const;

    telnet::Decoder FDecoder;
    telnet::OptionStates FStates;
    std::string FTerminalType;
    int FColumns;
    int FRows;
};

}  // namespace ssh
