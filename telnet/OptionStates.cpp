/*
 * Negotiates Telnet options without endless replies, in the manner of RFC 1143. Each option has
 * two independent sides, us_ for what we do and him_ for what the peer does, each with a state and
 * an opposite flag for a change of mind while an answer is awaited. Every method but settleAwaited
 * returns the bytes to send, empty for none; the state has already moved on, so the caller must
 * send them.
 */
#include "telnet/OptionStates.h"

#include "telnet/Decoder.h"
#include "telnet/Protocol.h"

namespace telnet {

std::string OptionStates::askOurs(std::uint8_t option) {
    return ask(us_[option], kWill, option);
}

std::string OptionStates::askTheirs(std::uint8_t option) {
    return ask(him_[option], kDo, option);
}

std::string OptionStates::dropOurs(std::uint8_t option) {
    return drop(us_[option], kWont, option);
}

std::string OptionStates::dropTheirs(std::uint8_t option) {
    return drop(him_[option], kDont, option);
}

std::string OptionStates::ask(Side& side, std::uint8_t verb, std::uint8_t option) {
    switch (side.state) {
        case State::No:
            side.state = State::WantYes;
            return command(verb, option);
        // A refusal is still unanswered, so the wish is only noted. When the peer's answer comes,
        // refused() sends the request.
        case State::WantNo:
            side.opposite = true;
            return {};
        case State::WantYes:
            // Withdraws a drop noted while waiting; the request already sent then stands.
            side.opposite = false;
            return {};
        case State::Yes:
            return {};
    }
    return {};
}

// Mirror of ask. For example askTheirs(1) sends DO 1, and dropTheirs(1) before the answer sends
// nothing. WILL 1 then makes agreed() send DONT 1, and WONT 1 ends in No.
std::string OptionStates::drop(Side& side, std::uint8_t verb, std::uint8_t option) {
    switch (side.state) {
        case State::Yes:
            side.state = State::WantNo;
            return command(verb, option);
        case State::WantYes:
            side.opposite = true;
            return {};
        case State::WantNo:
            side.opposite = false;
            return {};
        case State::No:
            return {};
    }
    return {};
}

std::string OptionStates::receive(std::uint8_t verb, std::uint8_t option) {
    // WILL and WONT speak of the peer's side, DO and DONT of ours, and the answers use the other
    // pair. Other verbs, such as SB, change nothing.
    switch (verb) {
        case kWill:
            return agreed(him_[option], theirs_[option], kDo, kDont, option);
        case kWont:
            return refused(him_[option], kDo, kDont, option);
        case kDo:
            return agreed(us_[option], ours_[option], kWill, kWont, option);
        case kDont:
            return refused(us_[option], kWill, kWont, option);
        default:
            return {};
    }
}

std::string OptionStates::agreed(Side& side, bool acceptable, std::uint8_t yes, std::uint8_t no,
                                 std::uint8_t option) {
    switch (side.state) {
        case State::No:
            // Acceptability is asked only here, for an offer the peer starts; options we requested
            // ourselves are not tested against it.
            if (!acceptable) {
                return command(no, option);
            }
            side.state = State::Yes;
            return command(yes, option);
        case State::Yes:
            // No reply to what is already so: answering each confirmation could keep both ends
            // answering forever.
            return {};
        case State::WantNo:
            // Our refusal was answered with consent: an error of the peer's,
            // unless we had changed our mind meanwhile.
            side.state = side.opposite ? State::Yes : State::No;
            side.opposite = false;
            return {};
        case State::WantYes:
            if (side.opposite) {
                side.state = State::WantNo;
                side.opposite = false;
                return command(no, option);
            }
            side.state = State::Yes;
            return {};
    }
    return {};
}

std::string OptionStates::refused(Side& side, std::uint8_t yes, std::uint8_t no,
                                  std::uint8_t option) {
    switch (side.state) {
        case State::No:
            return {};
        case State::Yes:
            // A refusal is obeyed at once and confirmed, whatever we would prefer.
            side.state = State::No;
            return command(no, option);
        case State::WantNo:
            if (side.opposite) {
                side.state = State::WantYes;
                side.opposite = false;
                return command(yes, option);
            }
            side.state = State::No;
            return {};
        case State::WantYes:
            side.state = State::No;
            // The peer declined, so a noted drop has nothing left to undo.
            side.opposite = false;
            return {};
    }
    return {};
}

// Ends the wait for unanswered requests without sending anything. Sides with a noted drop, or
// awaiting the answer to a refusal, keep waiting. A late answer is then handled from the settled
// state: after settling to No, a late WILL counts as a new offer and gets DO or DONT.
void OptionStates::settleAwaited(bool accepted) {
    for (auto* sides : {&us_, &him_}) {
        for (Side& side : *sides) {
            if (side.state == State::WantYes && !side.opposite) {
                side.state = accepted ? State::Yes : State::No;
            }
        }
    }
}

}  // namespace telnet
