/*
 * Both filters remember across calls whether the last byte was a CR, so each stream needs its own
 * object.
 */
#include "telnet/LineEnds.h"

#include "telnet/Protocol.h"

namespace telnet {

void InboundLineEnds::apply(std::string& data) {
    std::size_t kept = 0;
    for (const char c : data) {
        const bool follows = afterCr_;
        // Updated before the skip, so in CR LF LF just the first LF is dropped.
        afterCr_ = c == '\r';
        if (follows && (c == '\n' || c == '\0')) {
            continue;
        }
        data[kept++] = c;
    }
    data.resize(kept);
}

void OutboundEncoder::encode(std::string_view data, std::string& out) {
    for (const char c : data) {
        if (afterCr_ && c != '\n') {
            out += '\0';
        }
        afterCr_ = c == '\r';
        out += c;
        if (static_cast<unsigned char>(c) == kIac) {
            out += c;
        }
    }
}

}  // namespace telnet
