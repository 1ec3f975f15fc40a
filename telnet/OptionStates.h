#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>

namespace telnet {

// Both sides' state of every option, negotiated as RFC 1143 lays out (the "Q
// method"): a request that only confirms the present state gets no answer,
// and a change of mind while a request is out waits for its answer, so the
// two sides can never talk each other into a loop. Every function returns
// the bytes to send, empty when none are due.
class OptionStates {
public:
    // The options we agree to: `ours` we perform when asked (DO), `theirs`
    // we let the peer perform (WILL). Everything else is refused.
    OptionStates(std::bitset<256> ours, std::bitset<256> theirs) : ours_(ours), theirs_(theirs) {}

    // Asks to perform `option` ourselves (WILL), or the peer to perform it (DO).
    std::string askOurs(std::uint8_t option);
    std::string askTheirs(std::uint8_t option);
    // Gives an option up (WONT, DONT).
    std::string dropOurs(std::uint8_t option);
    std::string dropTheirs(std::uint8_t option);

    // The answer to one WILL, WONT, DO or DONT of the peer's.
    std::string receive(std::uint8_t verb, std::uint8_t option);

    bool ours(std::uint8_t option) const { return us_[option].state == State::Yes; }
    bool theirs(std::uint8_t option) const { return him_[option].state == State::Yes; }
    // A request of ours that has had no answer yet.
    bool awaitingOurs(std::uint8_t option) const { return us_[option].state == State::WantYes; }
    bool awaitingTheirs(std::uint8_t option) const { return him_[option].state == State::WantYes; }

    // Takes every request of ours still without an answer as accepted, or as
    // refused: for a peer that has shown it read them (see Peer), or shown
    // that it never will. Returns nothing to send: the peer holds them so already.
    void settleAwaited(bool accepted);

private:
    enum class State { No, Yes, WantNo, WantYes };
    struct Side {
        State state = State::No;
        bool opposite = false;  // the queue bit: a change of mind awaits the answer
    };

    std::string ask(Side& side, std::uint8_t verb, std::uint8_t option);
    std::string drop(Side& side, std::uint8_t verb, std::uint8_t option);
    // The peer says it will (or we shall) perform the option, or will not.
    std::string agreed(Side& side, bool acceptable, std::uint8_t yes, std::uint8_t no,
                       std::uint8_t option);
    std::string refused(Side& side, std::uint8_t yes, std::uint8_t no, std::uint8_t option);

    std::bitset<256> ours_;
    std::bitset<256> theirs_;
    std::array<Side, 256> us_{};
    std::array<Side, 256> him_{};
};

}  // namespace telnet
