#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telnet {

// One thing the peer said besides data: an option request (WILL, WONT, DO,
// DONT) or a subnegotiation (SB, with its payload unescaped).
struct Message {
    std::uint8_t verb = 0;
    std::uint8_t option = 0;
    std::string payload;  // subnegotiations only
    bool operator==(const Message&) const = default;
};

// Separates the peer's data bytes from Telnet commands. Keeps its place
// between reads, since a command may arrive split over several segments.
// Commands without an option (NOP, GA, AYT, ...) are dropped.
class Decoder {
public:
    // A subnegotiation longer than this is cut there: no option we take needs
    // more, and a peer must not make us hold an unbounded amount.
    static constexpr std::size_t kMaxPayload = 512;

    // Appends the data bytes of `raw` to `data` and everything else to `messages`.
    void feed(std::string_view raw, std::string& data, std::vector<Message>& messages);

private:
    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationIac };
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    bool optionKnown_ = false;  // the subnegotiation's option byte has come
    Message pending_;
};

// `text` as Telnet data: every 255 byte doubled.
std::string escapeData(std::string_view text);

// A command of three bytes: IAC, the verb, the option.
std::string command(std::uint8_t verb, std::uint8_t option);

// A whole subnegotiation: IAC SB option payload IAC SE, 255 in the payload doubled.
std::string subnegotiation(std::uint8_t option, std::string_view payload);

}  // namespace telnet
