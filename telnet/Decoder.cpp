/*
 * Splits a Telnet byte stream into data and commands, and builds the same kinds of byte sequences
 * for sending. The decoder is a state machine that takes one byte at a time and keeps its state,
 * verb and half-read subnegotiation in members, so one stream needs one Decoder, fed in order. The
 * free functions hold no state.
 */
#include "telnet/Decoder.h"

#include "telnet/Protocol.h"

namespace telnet {

// Both outputs are appended to, not cleared. Where a message stood among the data bytes is not
// recorded. A split command is completed by a later call: 255 251 at the end of one read and 1 at
// the start of the next give a single message, WILL 1.
void Decoder::feed(std::string_view raw, std::string& data, std::vector<Message>& messages) {
    for (const char c : raw) {
        const auto byte = static_cast<std::uint8_t>(c);
        switch (state_) {
            case State::Data:
                if (byte == kIac) {
                    state_ = State::Command;
                } else {
                    data.push_back(c);
                }
                break;
            case State::Command:
                if (byte == kIac) {
                    data.push_back(c);  // a doubled IAC is the data byte 255
                    state_ = State::Data;
                } else if (byte >= kWill) {
                    verb_ = byte;
                    state_ = State::Option;
                } else if (byte == kSb) {
                    pending_ = Message{kSb, 0, {}};
                    optionKnown_ = false;
                    state_ = State::Subnegotiation;
                } else {
                    state_ = State::Data;
                }
                break;
            case State::Option:
                messages.push_back({verb_, byte, {}});
                state_ = State::Data;
                break;
            case State::Subnegotiation:
                if (byte == kIac) {
                    state_ = State::SubnegotiationIac;
                } else if (!optionKnown_) {
                    pending_.option = byte;
                    optionKnown_ = true;
                } else if (pending_.payload.size() < kMaxPayload) {
                    pending_.payload.push_back(c);
                }
                break;
            case State::SubnegotiationIac:
                if (byte == kSe) {
                    // IAC SB IAC SE carries no option byte and yields no message.
                    if (optionKnown_) {
                        messages.push_back(std::move(pending_));
                    }
                    // Leaves no moved-from remains for the next subnegotiation.
                    pending_ = {};
                    state_ = State::Data;
                } else {
                    // IAC IAC is an escaped 255 inside the payload; any other
                    // command inside a subnegotiation is none of ours.
                    if (byte == kIac && optionKnown_ && pending_.payload.size() < kMaxPayload) {
                        pending_.payload.push_back(c);
                    }
                    state_ = State::Subnegotiation;
                }
                break;
        }
    }
}

std::string escapeData(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        escaped += c;
        if (static_cast<std::uint8_t>(c) == kIac) {
            escaped += c;
        }
    }
    return escaped;
}

std::string command(std::uint8_t verb, std::uint8_t option) {
    return {static_cast<char>(kIac), static_cast<char>(verb), static_cast<char>(option)};
}

// Doubling keeps a 255 in the payload from reading as a command. Option 31 with payload 0 255 0 24
// becomes 255 250 31 0 255 255 0 24 255 240.
std::string subnegotiation(std::uint8_t option, std::string_view payload) {
    std::string bytes{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(option)};
    bytes += escapeData(payload);
    bytes += static_cast<char>(kIac);
    bytes += static_cast<char>(kSe);
    return bytes;
}

}  // namespace telnet
