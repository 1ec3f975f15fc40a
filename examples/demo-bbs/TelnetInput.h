#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace demobbs {

inline constexpr unsigned char kIac = 255;
inline constexpr unsigned char kDont = 254;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kSb = 250;
inline constexpr unsigned char kSe = 240;

inline constexpr unsigned char kOptionEcho = 1;
inline constexpr unsigned char kOptionSuppressGoAhead = 3;

// One WILL, WONT, DO or DONT the caller sent.
struct Negotiation {
    unsigned char verb = 0;
    unsigned char option = 0;
    bool operator==(const Negotiation&) const = default;
};

// Separates the caller's typed bytes from Telnet commands. Keeps its place
// between reads, since a command may arrive split over several segments.
class TelnetInput {
public:
    // Appends the data bytes of `raw` to `data` and its option requests to
    // `requests`; every other command and every subnegotiation is dropped.
    void feed(std::string_view raw, std::string& data, std::vector<Negotiation>& requests);

private:
    enum class State { Data, Command, Option, Subnegotiation, SubnegotiationIac };
    State state_ = State::Data;
    unsigned char verb_ = 0;
};

}  // namespace demobbs
