#pragma once

#include <string>
#include <string_view>

namespace telnet {

// Enter from a Telnet client is CR LF or CR NUL (RFC 854); a terminal program
// expects the CR alone, as a terminal's Enter key sends it. Keeps its place
// between reads, since the pair may be split over two.
class InboundLineEnds {
public:
    // Rewrites `data` (data bytes, commands already taken out) in place.
    void apply(std::string& data);

private:
    bool afterCr_ = false;
};

// Data towards a Telnet client: 255 doubled, and a CR that no LF follows sent
// as CR NUL, so that the client never takes the next byte as part of a line
// end. The CR goes out at once; only the byte after it decides what follows.
class OutboundEncoder {
public:
    // Appends `data`, encoded, to `out`.
    void encode(std::string_view data, std::string& out);

private:
    bool afterCr_ = false;
};

}  // namespace telnet
