/*
 * Stands between a BBS that speaks Telnet and a terminal that does not. FromBbs splits the
 * incoming bytes into plain data for the caller and commands, which it answers to the BBS;
 * FromCaller encodes keys the other way. FStates holds what has been agreed and decides whether
 * the terminal type and the window size may be sent.
 */
#include "ssh/BbsTelnetClient.h"

#include <algorithm>
#include <bitset>
#include <vector>

#include "telnet/Protocol.h"

namespace ssh {
namespace {

std::bitset<256> OptionsOf(std::initializer_list<std::uint8_t> Options) {
    std::bitset<256> set;
    for (const std::uint8_t option : Options) {
        set.set(option);
    }
    return set;
}

// Printable ASCII only: a TERM is the client's claim and goes to the BBS.
std::string TerminalTypeFrom(std::string_view Type) {
    // The length is cut before filtering, so dropped characters count towards the limit. Spaces
    // are dropped as well.
    std::string type;
    for (const char c : Type.substr(0, TBbsTelnetClient::MaxTerminalType)) {
        if (c > ' ' && c < 0x7f) {
            type += c;
        }
    }
    return type.empty() ? "UNKNOWN" : type;
}

// The report has 16 bits for each dimension: -1 becomes 0 and 70000 becomes 65535 instead of
// wrapping round.
std::uint16_t Clamped(int Value) {
    return static_cast<std::uint16_t>(std::clamp(Value, 0, 0xffff));
}

}  // namespace

TBbsTelnetClient::TBbsTelnetClient(std::string_view TerminalType, int Columns, int Rows)
    : FStates(OptionsOf({telnet::kOptionSuppressGoAhead, telnet::kOptionTerminalType,
                         telnet::kOptionWindowSize}),
              OptionsOf({telnet::kOptionEcho, telnet::kOptionSuppressGoAhead})),
      FTerminalType(TerminalTypeFrom(TerminalType)),
      FColumns(Columns),
      FRows(Rows) {}

std::string TBbsTelnetClient::WindowReport() const {
    const std::uint16_t columns = Clamped(FColumns);
    const std::uint16_t rows = Clamped(FRows);
    // High byte first, width before height: 300 columns by 24 rows gives the bytes 1, 44, 0, 24.
    std::string payload;
    payload += static_cast<char>(columns >> 8);
    payload += static_cast<char>(columns & 0xff);
    payload += static_cast<char>(rows >> 8);
    payload += static_cast<char>(rows & 0xff);
    return telnet::subnegotiation(telnet::kOptionWindowSize, payload);
}

void TBbsTelnetClient::FromBbs(std::string_view Raw, std::string& ForCaller, std::string& ForBbs) {
    std::vector<telnet::Message> messages;
    FDecoder.feed(Raw, ForCaller, messages);
    for (const telnet::Message& message : messages) {
        if (message.verb == telnet::kSb) {
            // The name is told only on a SEND request and once the option is on; other
            // subnegotiations get no answer.
            if (message.option == telnet::kOptionTerminalType && !message.payload.empty() &&
                static_cast<std::uint8_t>(message.payload[0]) == telnet::kTerminalTypeSend &&
                FStates.ours(telnet::kOptionTerminalType)) {
                ForBbs += telnet::subnegotiation(
                    telnet::kOptionTerminalType,
                    std::string(1, static_cast<char>(telnet::kTerminalTypeIs)) + FTerminalType);
            }
            continue;
        }
        // Comparing the state before and after receive sends the size just when the option turns
        // on, and not again for a repeated request.
        const bool hadSize = FStates.ours(telnet::kOptionWindowSize);
        ForBbs += FStates.receive(message.verb, message.option);
        if (!hadSize && FStates.ours(telnet::kOptionWindowSize)) {
            ForBbs += WindowReport();
        }
    }
}

void TBbsTelnetClient::FromCaller(std::string_view Keys, std::string& ForBbs) {
    for (const char c : Keys) {
        ForBbs += c;
        if (c == '\r') {
            ForBbs += '\0';
        } else if (static_cast<std::uint8_t>(c) == telnet::kIac) {
            ForBbs += c;
        }
    }
}

void TBbsTelnetClient::Resize(int Columns, int Rows, std::string& ForBbs) {
    // The size is kept even while the option is off, so that a later agreement in FromBbs reports
    // the current one.
    FColumns = Columns;
    FRows = Rows;
    if (FStates.ours(telnet::kOptionWindowSize)) {
        ForBbs += WindowReport();
    }
}

}  // namespace ssh
