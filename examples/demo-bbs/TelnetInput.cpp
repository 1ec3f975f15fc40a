#include "examples/demo-bbs/TelnetInput.h"

namespace demobbs {

void TelnetInput::feed(std::string_view raw, std::string& data,
                       std::vector<Negotiation>& requests) {
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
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
                } else if (byte >= kWill && byte <= kDont) {
                    verb_ = byte;
                    state_ = State::Option;
                } else if (byte == kSb) {
                    state_ = State::Subnegotiation;
                } else {
                    state_ = State::Data;  // NOP, GA, AYT, a stray SE...: nothing to do
                }
                break;
            case State::Option:
                requests.push_back({verb_, byte});
                state_ = State::Data;
                break;
            case State::Subnegotiation:
                if (byte == kIac) {
                    state_ = State::SubnegotiationIac;
                }
                break;
            case State::SubnegotiationIac:
                // Only IAC SE ends it; IAC IAC is an escaped 255 inside the payload.
                state_ = byte == kSe ? State::Data : State::Subnegotiation;
                break;
        }
    }
}

}  // namespace demobbs
