/*
 * Checks how text becomes an IPv4 or IPv6 network, and which addresses such a network holds. The
 * table parses each text and compares the str() form, or expects a refusal. The other tests cover
 * NUL bytes in the text, the first and last address of a range, the separation of the two
 * families, and the cutting of an address to its leading bits. They build their addresses through
 * At.
 */
#include "platform/IpNetwork.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "TestSupport.h"

namespace {

// The expected text is the canonical form, so it can differ from the input: a lone address gains
// /32 or /128, and IPv6 letters become lower case.
struct NetworkCase {
    const char* text;
    const char* network;  // as str() writes it; nullptr: not a network
};

class IpNetworkParse : public testing::TestWithParam<NetworkCase> {};

TEST_P(IpNetworkParse, FollowsInetPtonAndRefusesHostBits) {
    const auto parsed = platform::parseIpNetwork(GetParam().text);
    if (GetParam().network == nullptr) {
        // The message is evaluated just when the expectation fails, which is when parsed holds a
        // value, so str() is not called on an empty optional.
        EXPECT_FALSE(parsed) << parsed->str();
    } else {
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->str(), GetParam().network);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IpNetworkParse,
    testing::Values(NetworkCase{"192.168.1.7", "192.168.1.7/32"},
                    NetworkCase{"10.0.0.0/8", "10.0.0.0/8"}, NetworkCase{"0.0.0.0/0", "0.0.0.0/0"},
                    NetworkCase{"255.255.255.255/32", "255.255.255.255/32"},
                    NetworkCase{"203.0.113.128/25", "203.0.113.128/25"},
                    NetworkCase{"010.0.0.1", nullptr},   // octal-looking part
                    NetworkCase{"10.0.0.1/8", nullptr},  // host bits below the prefix
                    NetworkCase{"1.2.3.4/0", nullptr},   // every bit is a host bit
                    NetworkCase{"10.0.0.0/33", nullptr}, NetworkCase{"10.0.0.0/08", nullptr},
                    NetworkCase{"10.0.0.0/", nullptr}, NetworkCase{"10.0.0.0/-1", nullptr},
                    NetworkCase{"10.0.0.0/8/8", nullptr}, NetworkCase{"256.0.0.1", nullptr},
                    NetworkCase{"1.2.3", nullptr}, NetworkCase{"1.2.3.4.5", nullptr},
                    NetworkCase{"0x7f.0.0.1", nullptr}, NetworkCase{" 1.2.3.4", nullptr},
                    NetworkCase{"1.2.3.4 ", nullptr}, NetworkCase{"", nullptr},
                    // IPv6, in inet_ntop's writing whatever the file's
                    NetworkCase{"::1", "::1/128"}, NetworkCase{"2001:DB8::/32", "2001:db8::/32"},
                    NetworkCase{"2001:db8:0:0:1::/80", "2001:db8:0:0:1::/80"},
                    NetworkCase{"::/0", "::/0"}, NetworkCase{"fe80::/10", "fe80::/10"},
                    NetworkCase{"2001:db8::1/64", nullptr},  // host bits below the prefix
                    NetworkCase{"2001:db8::/129", nullptr}, NetworkCase{"2001:db8::/064", nullptr},
                    NetworkCase{"2001:db8:::1", nullptr}, NetworkCase{"[::1]", nullptr},
                    NetworkCase{"fe80::1%eth0", nullptr},
                    // An IPv4 network in IPv6 form is that IPv4 network.
                    NetworkCase{"::ffff:10.0.0.0/104", "10.0.0.0/8"},
                    NetworkCase{"::FFFF:192.0.2.7", "192.0.2.7/32"}),
    [](const auto& info) { return testing_support::CaseName(info.param.text, info.index); });

// inet_pton reads a C string: a NUL inside the text must not end it early.
TEST(IpNetwork, ANulByteMakesNoAddress) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL: this view is 8 bytes long. As a plain C string it would end
    // after 7 and read as a valid address.
    EXPECT_FALSE(platform::parseIpAddress("1.2.3.4\0"sv));
    EXPECT_FALSE(platform::parseIpAddress("1.2.3.4\0.5"sv));
    EXPECT_FALSE(platform::parseIpAddress("::1\0"sv));
    EXPECT_FALSE(platform::parseIpNetwork("10.0.0.0\0/8"sv));
    EXPECT_FALSE(platform::parseIpNetwork("10.0.0.0/8\0"sv));
}

// Dereferences without a check, so the text must be a valid address; use it for fixed test input
// and not for texts that may be refused.
platform::IpAddress At(const char* text) {
    return *platform::parseIpAddress(text);
}

TEST(IpNetwork, ContainsExactlyItsRange) {
    // A /22 leaves 10 host bits, 1024 addresses: the third part runs from 4 to 7. The checks take
    // both ends and the address just beyond each.
    const auto network = platform::parseIpNetwork("192.168.4.0/22");
    ASSERT_TRUE(network);
    EXPECT_FALSE(network->contains(At("192.168.3.255")));
    EXPECT_TRUE(network->contains(At("192.168.4.0")));
    EXPECT_TRUE(network->contains(At("192.168.7.255")));
    EXPECT_FALSE(network->contains(At("192.168.8.0")));
    EXPECT_TRUE(platform::parseIpNetwork("0.0.0.0/0")->contains(At("255.255.255.255")));
    EXPECT_TRUE(platform::parseIpNetwork("127.0.0.2")->contains(At("127.0.0.2")));
    EXPECT_FALSE(platform::parseIpNetwork("127.0.0.2")->contains(At("127.0.0.3")));
    const auto v6 = platform::parseIpNetwork("2001:db8:1:2::/64");
    EXPECT_TRUE(v6->contains(At("2001:db8:1:2:ffff:ffff:ffff:ffff")));
    EXPECT_FALSE(v6->contains(At("2001:db8:1:3::")));
    // last() sets every bit below the prefix, here the lower 64.
    EXPECT_EQ(platform::formatIpAddress(v6->last()), "2001:db8:1:2:ffff:ffff:ffff:ffff");
}

// Each family's networks hold only that family's callers: ::/0 is every IPv6 caller, and an IPv4
// caller written in IPv6 form is the IPv4 caller.
TEST(IpNetwork, FamiliesDoNotMix) {
    EXPECT_TRUE(platform::parseIpNetwork("::/0")->contains(At("2001:db8::7")));
    // As bits, every address would fit a prefix of length 0, so this holds because the family is
    // compared too.
    EXPECT_FALSE(platform::parseIpNetwork("::/0")->contains(At("192.0.2.7")));
    EXPECT_FALSE(platform::parseIpNetwork("0.0.0.0/0")->contains(At("2001:db8::7")));
    EXPECT_TRUE(platform::parseIpNetwork("192.0.2.0/24")->contains(At("::ffff:192.0.2.7")));
    EXPECT_EQ(At("::ffff:192.0.2.7"), At("192.0.2.7"));
    EXPECT_EQ(platform::formatIpAddress(At("::ffff:192.0.2.7")), "192.0.2.7");
}

TEST(IpNetwork, MaskedKeepsTheLeadingBits) {
    EXPECT_EQ(platform::formatIpAddress(At("2001:db8:1:2:3:4:5:6").masked(64)), "2001:db8:1:2::");
    EXPECT_EQ(platform::formatIpAddress(At("2001:db8:1:2:3:4:5:6").masked(48)), "2001:db8:1::");
    // 72 bits are four whole groups and 8 bits of the fifth, so abcd keeps its upper byte and
    // becomes ab00.
    EXPECT_EQ(platform::formatIpAddress(At("2001:db8:1:2:abcd::").masked(72)),
              "2001:db8:1:2:ab00::");
    // The two extremes: 128 keeps the address unchanged and 0 clears it entirely.
    EXPECT_EQ(At("2001:db8::1").masked(128), At("2001:db8::1"));
    EXPECT_EQ(platform::formatIpAddress(At("2001:db8::1").masked(0)), "::");
}

}  // namespace
