/*
 * Recognises a relay's PROXY protocol header at the front of a connection, in text or binary form,
 * and takes it off the source without touching what follows. parseProxyHeader picks the form from
 * the first bytes and hands over to a parser that keeps no state: it starts from the first byte at
 * every call and answers Incomplete until the whole header is in view. readProxyHeader drives it
 * in a loop of wait, peek, parse and take against one deadline. Once the header is whole, its
 * length bounds the take.
 */
#include "platform/ProxyHeader.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace platform {

namespace {

using Outcome = ProxyHeader::Outcome;

constexpr std::string_view V1Prefix = "PROXY ";
// An array rather than text because the fifth byte is zero, where a string_view made from a plain
// literal would end. Its first byte is not the 'P' of V1Prefix, so one byte already tells the two
// forms apart.
constexpr std::array<std::uint8_t, 12> V2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                   0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyHeader invalid(int version, std::string problem) {
    ProxyHeader header;
    header.outcome = Outcome::Invalid;
    header.version = version;
    header.problem = std::move(problem);
    return header;
}

// Outcome and length keep their defaults, Incomplete and 0.
ProxyHeader incomplete(int version) {
    ProxyHeader header;
    header.version = version;
    return header;
}

// The length matters even without addresses: the reader still has to take these bytes.
ProxyHeader local(int version, std::size_t length) {
    ProxyHeader header;
    header.outcome = Outcome::Local;
    header.version = version;
    header.length = length;
    return header;
}

// True while the bytes so far agree with the start of the pattern.
template <typename Pattern>
bool startsLike(std::span<const std::uint8_t> bytes, const Pattern& pattern) {
    // Only the shorter length is compared, so a lone 'P' agrees with V1Prefix. Empty input would
    // agree with any pattern, which is why parseProxyHeader answers it first.
    const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(pattern.size()));
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(pattern[i])) {
            return false;
        }
    }
    return true;
}

std::string formatAddress(int family, const void* binary) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, binary, text, sizeof text);
    return text;
}

// A decimal port of 0 to 65535 without leading zeros, as the relay writes it.
bool parsePort(std::string_view text, std::uint16_t& port) {
    // Five digits at most keep value below 100000, so the sum cannot overflow; 65536 passes the
    // loop and fails the range test after it.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// inet_pton's reading, then inet_ntop's writing, so the log shows one form of each address.
bool parseAddress(int family, std::string_view text, std::string& canonical) {
    if (text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    // inet_pton needs a terminating NUL, which a view into the middle of the line does not have.
    const std::string copy(text);
    std::array<std::uint8_t, 16> binary{};
    if (::inet_pton(family, copy.c_str(), binary.data()) != 1) {
        return false;
    }
    canonical = formatAddress(family, binary.data());
    return true;
}

// Finds the end of the line first, refusing bad bytes on the way, and only then splits it into
// fields.
ProxyHeader parseVersion1(std::span<const std::uint8_t> bytes) {
    const std::size_t seen = std::min(bytes.size(), MaxProxyV1Bytes);
    std::size_t end = 0;  // the index of the LF, once found
    for (std::size_t i = 0; i < seen; ++i) {
        const std::uint8_t byte = bytes[i];
        if (byte == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') {
                return invalid(1, "a line feed without its carriage return");
            }
            end = i;
            break;
        }
        // A CR that is the last byte seen is no error yet, as its LF may still be on the way.
        if (byte == '\r') {
            if (i + 1 < seen && bytes[i + 1] != '\n') {
                return invalid(1, "a carriage return inside the line");
            }
            continue;
        }
        if (byte < 0x20 || byte > 0x7E) {
            return invalid(1, "a byte that is no printable ASCII");
        }
    }
    // Zero can stand for "not found" because an LF at index 0 was refused above. With the full 107
    // bytes seen, waiting for more cannot help.
    if (end == 0) {
        return seen >= MaxProxyV1Bytes ? invalid(1, "no CR LF within 107 bytes") : incomplete(1);
    }
    // The line leaves out CR LF, the length counts both: for "PROXY UNKNOWN" the LF is at index
    // 14, the line has 13 characters and the length is 15.
    const std::string_view line(reinterpret_cast<const char*>(bytes.data()), end - 1);
    const std::size_t length = end + 1;

    std::array<std::string_view, 6> fields;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = line.find(' ', start);
        const std::string_view field =
            line.substr(start, space == std::string_view::npos ? line.npos : space - start);
        if (count == 2 && fields[1] == "UNKNOWN") {
            break;  // whatever follows UNKNOWN is the relay's own affair
        }
        if (count == fields.size()) {
            return invalid(1, "more than six fields");
        }
        // Each single space separates, so a doubled or trailing one yields an empty field that
        // counts towards the six.
        fields[count++] = field;
        if (space == std::string_view::npos) {
            break;
        }
        start = space + 1;
    }
    if (count >= 2 && fields[1] == "UNKNOWN") {
        return local(1, length);
    }
    if (count != fields.size()) {
        return invalid(1, "fewer than six fields");
    }
    int family = 0;
    if (fields[1] == "TCP4") {
        family = AF_INET;
    } else if (fields[1] == "TCP6") {
        family = AF_INET6;
    } else {
        return invalid(1, "a protocol other than TCP4, TCP6 or UNKNOWN");
    }
    ProxyHeader header;
    header.outcome = Outcome::Proxied;
    header.version = 1;
    header.length = length;
    header.ipv6 = family == AF_INET6;
    // A failure here or at the ports returns a fresh Invalid header, so half-filled addresses
    // never get out.
    if (!parseAddress(family, fields[2], header.sourceAddress) ||
        !parseAddress(family, fields[3], header.destinationAddress)) {
        return invalid(1, "an address that is not of its protocol");
    }
    if (!parsePort(fields[4], header.sourcePort) || !parsePort(fields[5], header.destinationPort)) {
        return invalid(1, "a port that is no number from 0 to 65535");
    }
    return header;
}

// The bytes 0x01 0xBB give 1 * 256 + 187 = 443.
std::uint16_t bigEndian16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

ProxyHeader parseVersion2(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < ProxyV2FixedBytes) {
        return incomplete(2);
    }
    // High half version, low half command: 0x21 is version 2 with PROXY, 0x20 is LOCAL.
    const std::uint8_t versionAndCommand = bytes[12];
    if ((versionAndCommand >> 4) != 2) {
        return invalid(2, "a version other than 2");
    }
    const int command = versionAndCommand & 0x0F;
    if (command > 1) {
        return invalid(2, "a command other than LOCAL or PROXY");
    }
    const int family = bytes[13] >> 4;
    const int transport = bytes[13] & 0x0F;
    if (family > 3 || transport > 2) {
        return invalid(2, "an unknown address family or transport");
    }
    const std::size_t length = ProxyV2FixedBytes + bigEndian16(&bytes[14]);
    // Tested before completeness, so an oversized claim is refused as soon as the fixed part is
    // in, and a header that is waited for always fits the reader's buffer.
    if (length > MaxProxyV2Bytes) {
        return invalid(2, "longer than " + std::to_string(MaxProxyV2Bytes) + " bytes");
    }
    if (bytes.size() < length) {
        return incomplete(2);
    }
    if (command == 0) {
        return local(2, length);  // a relay's health check: the addresses, if any, are its own
    }
    if (transport == 2) {
        return invalid(2, "a datagram header on a stream");
    }
    const bool inet = family == 1 && transport == 1;
    const bool inet6 = family == 2 && transport == 1;
    if (!inet && !inet6) {
        return local(2, length);  // no caller's IP address (unspecified, or a Unix socket)
    }
    const std::size_t addressBytes = inet ? 4 : 16;
    // Two addresses and two ports of 2 bytes: 12 bytes for IPv4, 36 for IPv6. More is allowed; it
    // is skipped but stays part of length. The subtraction cannot wrap, as length starts from
    // ProxyV2FixedBytes.
    if (length - ProxyV2FixedBytes < 2 * addressBytes + 4) {
        return invalid(2, "shorter than its addresses");
    }
    const std::uint8_t* addresses = &bytes[ProxyV2FixedBytes];
    ProxyHeader header;
    header.outcome = Outcome::Proxied;
    header.version = 2;
    header.length = length;
    header.ipv6 = inet6;
    const int af = inet ? AF_INET : AF_INET6;
    header.sourceAddress = formatAddress(af, addresses);
    header.destinationAddress = formatAddress(af, addresses + addressBytes);
    // The ports follow both addresses: at offsets 8 and 10 for IPv4, 32 and 34 for IPv6.
    header.sourcePort = bigEndian16(addresses + 2 * addressBytes);
    header.destinationPort = bigEndian16(addresses + 2 * addressBytes + 2);
    return header;
}

// After a look or a take that gave no bytes: false when nothing has come yet;
// true when the stream has ended or was reset (a relay that hangs up inside a
// header, or before one as its connect check does, is no failure of ours).
// Throws on any other failure.
bool endsTheRead(ssize_t result, ProxyHeaderRead& read) {
    if (nothingYet(result)) {
        return false;
    }
    if (result == 0 || errno == ECONNRESET) {
        read.ended = true;
        read.header = incomplete(read.header.version);  // even where its length was known
        return true;
    }
    failReceive(result);
}

}  // namespace

ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return incomplete(0);
    }
    if (startsLike(bytes, V1Prefix)) {
        return bytes.size() < V1Prefix.size() ? incomplete(1) : parseVersion1(bytes);
    }
    if (startsLike(bytes, V2Signature)) {
        return parseVersion2(bytes);
    }
    return invalid(0, "no PROXY protocol header");
}

ProxyHeaderRead readProxyHeader(DrainSource& source, std::chrono::milliseconds limit) {
    const auto until = source.now() + limit;
    // What has been taken, then what a look shows after it.
    std::array<std::uint8_t, MaxProxyV2Bytes> bytes{};
    ProxyHeaderRead read;
    for (;;) {
        // Rounded up, so that a last fraction of a millisecond still counts as 1 and not as time
        // run out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - source.now());
        if (left.count() <= 0) {
            // The last look may have shown a whole header that was not fully taken; it is reported
            // as Incomplete, with its version kept.
            read.header = incomplete(read.header.version);
            return read;
        }
        // Back to the clock test, which alone decides that the time is up.
        if (!source.wait(left)) {
            continue;
        }
        auto* const next = reinterpret_cast<char*>(bytes.data()) + read.taken;
        const ssize_t seen = source.peek(next, bytes.size() - read.taken);
        if (seen <= 0) {
            if (endsTheRead(seen, read)) {
                return read;
            }
            continue;
        }
        // The parser gets the bytes taken earlier and the new look together. Bytes looked at but
        // not taken do not count in read.taken, so the next peek writes over them.
        const std::size_t looked = read.taken + static_cast<std::size_t>(seen);
        read.header = parseProxyHeader(std::span(bytes.data(), looked));
        // Returned before the take, so the bytes of this last look stay on the source.
        if (read.header.outcome == Outcome::Invalid) {
            return read;
        }
        const bool whole = read.header.outcome != Outcome::Incomplete;
        // If a first look shows 20 bytes and the header is 15 long, 15 are taken and 5 stay. While
        // it is Incomplete, everything seen is header and is taken.
        const std::size_t wanted = (whole ? read.header.length : looked) - read.taken;
        const ssize_t taken = source.take(next, wanted);
        if (taken <= 0) {
            if (endsTheRead(taken, read)) {
                return read;
            }
            continue;
        }
        read.taken += static_cast<std::size_t>(taken);
        // A take may give less than wanted; then the loop goes round for the rest.
        if (whole && read.taken == read.header.length) {
            return read;
        }
    }
}

}  // namespace platform
