/*
 * Checks platform::parseProxyHeader against hand-built relay headers, both the text form (version
 * 1) and the binary form (version 2). Small builders put the bytes together as strings, a table
 * pairs them with the expected outcome, and Bytes turns each string into the byte vector that the
 * parser reads. The table test runs complete cases twice, bare and with caller text behind them,
 * so a length that swallows the caller's bytes shows up. A second test cuts two valid headers at
 * each shorter length and expects the parser to keep waiting.
 */
#include "platform/ProxyHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Outcome = platform::ProxyHeader::Outcome;

// The iterator pair picks the vector's range constructor, so zero bytes are kept and a char such
// as '\xFF' arrives as 255.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The length is given because the signature has a zero byte at index 4; without it the string
// would end after four characters.
const std::string V2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: the signature, version and command, family and transport, then the body.
std::string V2(std::uint8_t command, std::uint8_t family, const std::string& body) {
    // The size field is derived from the body, high byte first: a body of 1024 bytes gives 0x04
    // 0x00. It has two bytes, so a body must stay within 65535. To get a header that is cut short,
    // take a substring of the result; a shorter body would only declare a smaller size.
    std::string header = V2Signature;
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    header += static_cast<char>(body.size() >> 8);
    header += static_cast<char>(body.size() & 0xFF);
    return header + body;
}

const std::string V4Body("\xC0\x00\x02\x07\xC6\x33\x64\x01\x12\x67\x09\x13", 12);  // :4711, :2323
// Builds 36 bytes: the source 2001:db8::7, the destination ::1, then the same two ports as V4Body.
std::string V6Body() {
    std::string body(16, '\0');
    body[0] = '\x20', body[1] = '\x01', body[2] = '\x0d', body[3] = '\xb8', body[15] = '\x07';
    body += std::string(15, '\0') + '\x01';  // ::1
    return body + std::string("\x12\x67\x09\x13", 4);
}

struct HeaderCase {
    const char* name;
    std::string bytes;
    Outcome outcome;
    // Counts the whole header, for version 2 the 16 fixed bytes plus the body. Cases that end as
    // Invalid or Incomplete leave it at 0, and it is not compared for them.
    std::size_t length = 0;  // for a complete header
    std::string source = "";
    std::uint16_t sourcePort = 0;
    std::string destination = "";
};

class ProxyHeaderParse : public testing::TestWithParam<HeaderCase> {};

// Each header is read as the relay sends it, and a caller's first line behind it is never part of
// it.
TEST_P(ProxyHeaderParse, TakesExactlyTheHeader) {
    const HeaderCase& c = GetParam();
    const std::string withCallerBytes = c.bytes + "caller's first line\r\n";
    for (const std::string& bytes : {c.bytes, withCallerBytes}) {
        const auto wire = Bytes(bytes);
        const platform::ProxyHeader header = platform::parseProxyHeader(wire);
        // A wrong outcome ends the test here, since the fields compared below depend on it.
        ASSERT_EQ(header.outcome, c.outcome) << header.problem;
        // Local headers carry no addresses to compare, but their length still matters: it tells
        // where the caller's bytes begin.
        if (c.outcome == Outcome::Local || c.outcome == Outcome::Proxied) {
            EXPECT_EQ(header.length, c.length);
        }
        if (c.outcome == Outcome::Proxied) {
            EXPECT_EQ(header.sourceAddress, c.source);
            EXPECT_EQ(header.sourcePort, c.sourcePort);
            EXPECT_EQ(header.destinationAddress, c.destination);
        }
        // For example, V2BodyStillComing has 20 of its 28 bytes, and the 21 bytes of caller text
        // would fill the gap.
        if (c.outcome == Outcome::Incomplete) {
            break;  // the caller's bytes would complete or break it: not this case's point
        }
    }
}

// Pads a version 1 line to an exact size: 14 bytes of "PROXY UNKNOWN ", 91 of filler and 2 for the
// line end make 107, the longest accepted; 92 of filler makes it Invalid.
std::string Long(std::size_t n) {
    return std::string(n, 'x');
}

// Version 2 lengths are 16 plus the body: 28 for IPv4, 52 for IPv6, 35 with 7 bytes of extra data.
// The largest accepted body is 1024 bytes (12 + 1012, length 1040); one more is Invalid.
// V2ShortForItsAddresses declares 11 bytes and delivers them, so it is Invalid and not Incomplete.
// V1Tcp6 also pins the address form: 2001:DB8:0::7 comes back as 2001:db8::7. Case names become
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyHeaderParse,
    testing::Values(
        HeaderCase{"V1Tcp4", "PROXY TCP4 192.0.2.7 198.51.100.1 4711 2323\r\n", Outcome::Proxied,
                   45, "192.0.2.7", 4711, "198.51.100.1"},
        HeaderCase{"V1Tcp6", "PROXY TCP6 2001:DB8:0::7 ::1 4711 2323\r\n", Outcome::Proxied, 40,
                   "2001:db8::7", 4711, "::1"},
        HeaderCase{"V1PortZeroAndTop", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", Outcome::Proxied,
                   36, "1.2.3.4", 0, "5.6.7.8"},
        HeaderCase{"V1Unknown", "PROXY UNKNOWN\r\n", Outcome::Local, 15},
        HeaderCase{"V1UnknownWithAddresses", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", Outcome::Local,
                   31},
        HeaderCase{"V1AtMost107", "PROXY UNKNOWN " + Long(91) + "\r\n", Outcome::Local, 107},
        HeaderCase{"V1Longer", "PROXY UNKNOWN " + Long(92) + "\r\n", Outcome::Invalid},
        HeaderCase{"V1NoEndYet", "PROXY TCP4 192.0.2.7 198.51.1", Outcome::Incomplete},
        HeaderCase{"V1PrefixSoFar", "PRO", Outcome::Incomplete},
        HeaderCase{"V1FamilyMismatch", "PROXY TCP4 ::1 ::1 1 2\r\n", Outcome::Invalid},
        HeaderCase{"V1OctalLooking", "PROXY TCP4 010.0.0.1 1.2.3.4 1 2\r\n", Outcome::Invalid},
        HeaderCase{"V1PortLeadingZero", "PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n", Outcome::Invalid},
        HeaderCase{"V1PortTooLarge", "PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", Outcome::Invalid},
        HeaderCase{"V1DoubleSpace", "PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", Outcome::Invalid},
        HeaderCase{"V1MissingField", "PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", Outcome::Invalid},
        HeaderCase{"V1ExtraField", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2 3\r\n", Outcome::Invalid},
        HeaderCase{"V1BareLineFeed", "PROXY TCP4 1.2.3.4 1.2.3.4 1 2\n", Outcome::Invalid},
        HeaderCase{"V1Udp", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", Outcome::Invalid},
        HeaderCase{"V1ControlByte", std::string("PROXY TCP4 1.2.3.4\t1.2.3.4 1 2\r\n"),
                   Outcome::Invalid},
        HeaderCase{"V2Tcp4", V2(1, 0x11, V4Body), Outcome::Proxied, 28, "192.0.2.7", 4711,
                   "198.51.100.1"},
        HeaderCase{"V2Tcp6", V2(1, 0x21, V6Body()), Outcome::Proxied, 52, "2001:db8::7", 4711,
                   "::1"},
        HeaderCase{"V2WithTlvs",
                   V2(1, 0x11, V4Body + std::string("\x03\x00\x04\x01\x02\x03\x04", 7)),
                   Outcome::Proxied, 35, "192.0.2.7", 4711, "198.51.100.1"},
        HeaderCase{"V2LocalHealthCheck", V2(0, 0x00, ""), Outcome::Local, 16},
        HeaderCase{"V2LocalWithAddresses", V2(0, 0x11, V4Body), Outcome::Local, 28},
        HeaderCase{"V2Unspecified", V2(1, 0x00, ""), Outcome::Local, 16},
        HeaderCase{"V2UnixStream", V2(1, 0x31, std::string(216, '\0')), Outcome::Local, 232},
        HeaderCase{"V2Datagram", V2(1, 0x12, V4Body), Outcome::Invalid},
        HeaderCase{"V2ShortForItsAddresses", V2(1, 0x11, V4Body.substr(0, 11)), Outcome::Invalid},
        HeaderCase{"V2BadCommand", V2(2, 0x11, V4Body), Outcome::Invalid},
        HeaderCase{"V2BadFamily", V2(1, 0x41, V4Body), Outcome::Invalid},
        HeaderCase{"V2TooLong", V2(1, 0x11, V4Body + std::string(1013, '\0')), Outcome::Invalid},
        HeaderCase{"V2AtTheBound", V2(1, 0x11, V4Body + std::string(1012, '\0')), Outcome::Proxied,
                   1040, "192.0.2.7", 4711, "198.51.100.1"},
        HeaderCase{"V2BodyStillComing", V2(1, 0x11, V4Body).substr(0, 20), Outcome::Incomplete},
        HeaderCase{"V2SignatureSoFar", V2Signature.substr(0, 5), Outcome::Incomplete},
        HeaderCase{"V2Version1Byte", V2Signature + std::string("\x11\x11\x00\x0c", 4) + V4Body,
                   Outcome::Invalid},
        HeaderCase{"CallerBytes", "GET / HTTP/1.1\r\n", Outcome::Invalid},
        HeaderCase{"TelnetNegotiation", "\xFF\xFB\x18", Outcome::Invalid},
        HeaderCase{"Nothing", "", Outcome::Incomplete}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// A relay's header comes in pieces on a slow link: every proper prefix waits for more, and
// nothing is decided before the header's last byte.
TEST(ProxyHeaderPieces, EveryPrefixOfAHeaderIsIncomplete) {
    for (const std::string& header :
         {std::string("PROXY TCP6 2001:db8::7 ::1 4711 2323\r\n"), V2(1, 0x21, V6Body())}) {
        const auto wire = Bytes(header);
        // Starts at 0, so empty input counts as a prefix too, and ends one byte short of the full
        // header. For the text header the last prefix ends in a carriage return, which must not
        // yet count as the line end.
        for (std::size_t n = 0; n < wire.size(); ++n) {
            // A view into wire, not a copy, so the parser sees exactly n bytes.
            const auto prefix = std::span(wire).first(n);
            EXPECT_EQ(platform::parseProxyHeader(prefix).outcome, Outcome::Incomplete) << n;
        }
        // The full header must be accepted; otherwise a parser that answers Incomplete to
        // everything would pass the loop above.
        EXPECT_EQ(platform::parseProxyHeader(wire).outcome, Outcome::Proxied);
    }
}

}  // namespace
