#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/FirstLineDrain.h"

namespace platform {

// The PROXY protocol header that a TCP relay (HAProxy's send-proxy and send-proxy-v2, nginx's
// proxy_protocol) puts in front of a caller's own bytes, in version 1 (one text line) or 2
// (binary). Parsed from what a peek shows of the connection's first bytes, so that the reader
// takes exactly the header and leaves the caller's first line for the drain.
struct ProxyHeader {
    enum class Outcome {
        Incomplete,  // a header may follow, but its end has not arrived yet
        Invalid,     // not a header, or a broken one: the connection is to be closed
        Local,       // a relay's own connection (v2 LOCAL, v1 UNKNOWN, v2 without TCP addresses)
        Proxied,     // a caller's connection, with its addresses
    };

    Outcome outcome = Outcome::Incomplete;
    // The header's length in bytes once it is complete (Local or Proxied).
    std::size_t length = 0;
    int version = 0;  // 1 or 2, once known
    // Why it is Invalid, in words for the log.
    std::string problem;
    // For Proxied: the caller's address and the address it called, as inet_ntop writes them.
    bool ipv6 = false;
    std::string sourceAddress;
    std::uint16_t sourcePort = 0;
    std::string destinationAddress;
    std::uint16_t destinationPort = 0;
};

// Version 1 is at most 107 bytes, CR LF included.
inline constexpr std::size_t MaxProxyV1Bytes = 107;
// Version 2: a fixed part of 16 bytes, then its own length. Relays send the addresses and a few
// small TLVs; a longer header is refused, so that a relay cannot make us hold much.
inline constexpr std::size_t ProxyV2FixedBytes = 16;
inline constexpr std::size_t MaxProxyV2Bytes = ProxyV2FixedBytes + 1024;

// Looks at the first bytes a connection holds (all of them that have arrived, or at least as many
// as the outcome needs) and says what they are. Bytes past the header are never looked at: the
// length says where the caller's own bytes begin.
ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes);

// What reading a relay's header off a connection came to.
struct ProxyHeaderRead {
    // Incomplete: the time ran out before the header was whole.
    ProxyHeader header;
    // Bytes taken off the source: never one that is not the header's.
    std::size_t taken = 0;
    // The stream ended, or was reset, before the header was whole.
    bool ended = false;
};

// Reads the header that must open a relay's connection, within limit, with the first-line drain's
// care: it looks at what has arrived before it takes it, and takes only bytes that belong to the
// header (while it is incomplete, every byte so far does), so that the caller's own first bytes
// stay for the drain. Throws std::system_error when the source fails otherwise.
ProxyHeaderRead readProxyHeader(DrainSource& source, std::chrono::milliseconds limit);

}  // namespace platform
