#pragma once

#include "telnet/Decoder.h"
#include "telnet/OptionStates.h"

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace telnet {

struct WindowSize {
    int columns = 0;
    int rows = 0;
    bool operator==(const WindowSize&) const = default;
};

// The options a server side wants: those it performs and offers (ECHO, SGA),
// those it asks the client to perform (SGA, NAWS, TTYPE), and those it only
// lets the client perform when the client offers them.
struct PeerWishes {
    std::initializer_list<std::uint8_t> offered;
    std::initializer_list<std::uint8_t> asked;
    std::initializer_list<std::uint8_t> allowed = {};
};

// Our side of a Telnet conversation with a caller, from the first byte.
//
// A client that negotiates as soon as it connects (PuTTY asks DO ECHO, WILL
// NAWS, WILL TTYPE, ... at once) may have had its requests swallowed before
// we started; it then takes our requests as the answers to its own and says
// nothing more, while a client that speaks no Telnet (nc) says nothing at all.
// To tell the two apart, our requests are followed by DO TIMING-MARK, which
// every Telnet client answers and none asks for at connect: its answer comes
// after its answers to everything we sent before, so a request of ours still
// unanswered by then was taken as accepted. A peer that does not answer the
// mark either speaks no Telnet.
class Peer {
public:
    enum class Kind { Unknown, Telnet, Raw };

    explicit Peer(const PeerWishes& wishes);

    // What to send first: our offers and requests, then the mark.
    std::string start();
    // Takes the peer's bytes: data is appended to `data`, what we answer to `reply`.
    void receive(std::string_view raw, std::string& data, std::string& reply);
    // The mark has had no answer in time: the peer is taken to speak no
    // Telnet, until an answer comes after all.
    void giveUpOnMark();

    Kind kind() const { return kind_; }
    bool ours(std::uint8_t option) const { return states_.ours(option); }
    bool theirs(std::uint8_t option) const { return states_.theirs(option); }
    // Whether the peer may still say more about `option`: asked, and neither
    // answered nor settled by the mark.
    bool awaiting(std::uint8_t option) const {
        return states_.awaitingOurs(option) || states_.awaitingTheirs(option);
    }

    // The window size the peer last reported (NAWS), and how many reports came.
    const std::optional<WindowSize>& windowSize() const { return windowSize_; }
    unsigned windowSizeReports() const { return windowSizeReports_; }
    // The terminal type the peer named (TTYPE), as sent.
    const std::optional<std::string>& terminalType() const { return terminalType_; }

private:
    void handle(const Message& message, std::string& reply);
    void takeSubnegotiation(const Message& message);
    // Asks for the terminal type once the peer has agreed to send it.
    void requestTerminalType(std::string& reply);

    OptionStates states_;
    std::bitset<256> asked_;
    std::string opening_;
    Decoder decoder_;
    Kind kind_ = Kind::Unknown;
    bool markOutstanding_ = false;
    bool terminalTypeRequested_ = false;
    std::optional<WindowSize> windowSize_;
    unsigned windowSizeReports_ = 0;
    std::optional<std::string> terminalType_;
};

}  // namespace telnet
