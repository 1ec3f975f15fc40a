/*
 * Checks the IPv4-only parser and its networks. Each table row is parsed and its str() form
 * compared, or a refusal expected; two more tests cover NUL bytes inside the text and the exact
 * bounds of a range. The rows match the IPv4 rows of the test for platform::parseIpNetwork, so a
 * change of rules in one parser shows up against the other.
 */
#include "platform/Ipv4Network.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "TestSupport.h"

namespace {

// The unnamed namespace keeps this type apart from the NetworkCase of the IpNetwork tests, so both
// can be linked into one program.
struct NetworkCase {
    const char* text;
    const char* network;  // as str() writes it; nullptr: not a network
};

class Ipv4NetworkParse : public testing::TestWithParam<NetworkCase> {};

TEST_P(Ipv4NetworkParse, FollowsInetPtonAndRefusesHostBits) {
    const auto parsed = platform::parseIpv4Network(GetParam().text);
    if (GetParam().network == nullptr) {
        // str() runs just on failure, when a value was parsed although none was expected.
        EXPECT_FALSE(parsed) << parsed->str();
    } else {
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->str(), GetParam().network);
    }
}

// Unlike parseIpNetwork, this parser refuses ::1. A prefix length has to be plain decimal from 0
// to 32 with no sign or leading zero, so /08, /-1 and /33 all fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, Ipv4NetworkParse,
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
                    NetworkCase{"1.2.3.4 ", nullptr}, NetworkCase{"::1", nullptr},
                    NetworkCase{"", nullptr}),
    [](const auto& info) { return testing_support::CaseName(info.param.text, info.index); });

// inet_pton reads a C string: a NUL inside the text must not end it early.
TEST(Ipv4Network, ANulByteMakesNoAddress) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(platform::parseIpv4Address("1.2.3.4\0"sv));
    EXPECT_FALSE(platform::parseIpv4Address("1.2.3.4\0.5"sv));
    // Here the NUL stands before the slash, so the address part has to be refused although its
    // first 8 characters are a valid address.
    EXPECT_FALSE(platform::parseIpv4Network("10.0.0.0\0/8"sv));
    EXPECT_FALSE(platform::parseIpv4Network("10.0.0.0/8\0"sv));
}

TEST(Ipv4Network, ContainsExactlyItsRange) {
    const auto network = platform::parseIpv4Network("192.168.4.0/22");
    ASSERT_TRUE(network);
    // Has no check for an empty result, so it must be given valid addresses.
    const auto at = [](const char* text) { return *platform::parseIpv4Address(text); };
    EXPECT_FALSE(network->contains(at("192.168.3.255")));
    EXPECT_TRUE(network->contains(at("192.168.4.0")));
    EXPECT_TRUE(network->contains(at("192.168.7.255")));
    EXPECT_FALSE(network->contains(at("192.168.8.0")));
    // Prefix length 0 is the extreme case: no bit is compared and every IPv4 address belongs.
    EXPECT_TRUE(platform::parseIpv4Network("0.0.0.0/0")->contains(at("255.255.255.255")));
    EXPECT_TRUE(platform::parseIpv4Network("127.0.0.2")->contains(at("127.0.0.2")));
    EXPECT_FALSE(platform::parseIpv4Network("127.0.0.2")->contains(at("127.0.0.3")));
}

}  // namespace
