/*
 * Bytes from the peer go through the decoder, which leaves plain data in the caller's buffer and
 * turns the rest into messages. Each message then updates the option states, the timing mark or
 * the reported terminal facts, and may append to the reply. The constructor already runs the
 * wishes through the option states and keeps the resulting bytes, so what start() returns has to
 * reach the peer for those states to be true.
 */
#include "telnet/Peer.h"

#include "telnet/Protocol.h"

#include <utility>

namespace telnet {
namespace {

constexpr std::size_t kMaxTerminalType = 40;

std::bitset<256> setOf(std::initializer_list<std::uint8_t> a,
                       std::initializer_list<std::uint8_t> b = {}) {
    std::bitset<256> set;
    for (const auto list : {a, b}) {
        for (const std::uint8_t option : list) {
            set.set(option);
        }
    }
    return set;
}

}  // namespace

// Options that are merely allowed join the acceptable set but stay out of asked_, so nothing is
// requested for them and takeSubnegotiation() ignores their payloads.
Peer::Peer(const PeerWishes& wishes)
    : states_(setOf(wishes.offered), setOf(wishes.asked, wishes.allowed)),
      asked_(setOf(wishes.asked)) {
    for (const std::uint8_t option : wishes.offered) {
        opening_ += states_.askOurs(option);
    }
    for (const std::uint8_t option : wishes.asked) {
        opening_ += states_.askTheirs(option);
    }
}

std::string Peer::start() {
    markOutstanding_ = true;
    // The exchange empties opening_, so a second call would send the mark alone.
    return std::exchange(opening_, {}) + command(kDo, kOptionTimingMark);
}

void Peer::giveUpOnMark() {
    // Only an undecided peer becomes Raw; one that has answered stays Telnet.
    if (kind_ == Kind::Unknown) {
        kind_ = Kind::Raw;
    }
}

void Peer::receive(std::string_view raw, std::string& data, std::string& reply) {
    std::vector<Message> messages;
    decoder_.feed(raw, data, messages);
    for (const Message& message : messages) {
        handle(message, reply);
    }
}

void Peer::handle(const Message& message, std::string& reply) {
    if (message.verb == kSb) {
        takeSubnegotiation(message);
        return;
    }
    if (message.option == kOptionTimingMark && (message.verb == kWill || message.verb == kWont)) {
        // The mark is no state to keep: an answer to ours ends the probe,
        // anything else about it is refused as any unknown option is.
        if (std::exchange(markOutstanding_, false)) {
            // WILL and WONT both prove that Telnet is spoken. Settling must precede the request
            // below, which asks nothing until theirs() holds.
            kind_ = Kind::Telnet;
            states_.settleAwaited(true);
            requestTerminalType(reply);
            return;
        }
        if (message.verb == kWill) {
            reply += command(kDont, kOptionTimingMark);
        }
        return;
    }
    reply += states_.receive(message.verb, message.option);
    if (message.option == kOptionTerminalType) {
        if (states_.theirs(kOptionTerminalType)) {
            requestTerminalType(reply);
        } else {
            // Cleared so that a peer that withdraws the option and later agrees again is asked
            // afresh.
            terminalTypeRequested_ = false;
        }
    }
}

void Peer::requestTerminalType(std::string& reply) {
    if (states_.theirs(kOptionTerminalType) && !terminalTypeRequested_) {
        terminalTypeRequested_ = true;
        reply +=
            telnet::subnegotiation(kOptionTerminalType, std::string(1, char(kTerminalTypeSend)));
    }
}

void Peer::takeSubnegotiation(const Message& message) {
    if (!asked_[message.option]) {
        return;
    }
    const std::string& p = message.payload;
    if (message.option == kOptionWindowSize && p.size() == 4) {
        const auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
        // High byte first: 0, 80, 0, 24 gives 80 columns and 24 rows.
        const WindowSize size{at(0) << 8 | at(1), at(2) << 8 | at(3)};
        // Zero means the client does not know that dimension.
        if (size.columns > 0 && size.rows > 0) {
            windowSize_ = size;
            ++windowSizeReports_;
        }
    } else if (message.option == kOptionTerminalType && !p.empty() &&
               static_cast<unsigned char>(p[0]) == kTerminalTypeIs) {
        std::string name;
        // Skips the leading IS byte and looks at 40 bytes at most, so characters left out count
        // towards that limit too.
        for (const char c : std::string_view(p).substr(1, kMaxTerminalType)) {
            // A name is printable ASCII (RFC 1091); anything else is left out.
            if (c > ' ' && c < 0x7f) {
                name += c;
            }
        }
        if (!name.empty()) {
            terminalType_ = name;
        }
    }
}

}  // namespace telnet
