/*
 * Checks a set of IP networks built from text: who is a member at the borders of a network, how
 * overlapping and touching networks merge into ranges, what happens at the two ends of the address
 * space, and how IPv6 stands beside IPv4. The tests build their sets through setOf, ask contains
 * about addresses parsed by at, and compare rangeCount where merging matters.
 */
#include "platform/NetworkSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Dereferences the parse result as it is, so text must be an address that parses.
platform::IpAddress at(const char* text) {
    return *platform::parseIpAddress(text);
}

platform::NetworkSet setOf(const std::vector<const char*>& texts) {
    std::vector<platform::IpNetwork> networks;
    for (const char* text : texts) {
        // A bare address without a prefix length is taken as well and stands for a network of one.
        networks.push_back(*platform::parseIpNetwork(text));
    }
    return platform::NetworkSet(networks);
}

struct MemberCase {
    const char* address;
    bool member;
};

TEST(NetworkSet, HoldsExactlyTheAddressesOfItsNetworks) {
    // The /25 starts in the middle of its last byte, so 127 is outside while 128 and 255 are
    // inside. The lone address must leave out both of its neighbours.
    const auto set = setOf({"10.0.0.0/8", "192.0.2.7", "198.51.100.128/25", "203.0.113.0/24"});
    const MemberCase cases[] = {
        {"9.255.255.255", false}, {"10.0.0.0", true},        {"10.255.255.255", true},
        {"11.0.0.0", false},      {"192.0.2.6", false},      {"192.0.2.7", true},
        {"192.0.2.8", false},     {"198.51.100.127", false}, {"198.51.100.128", true},
        {"198.51.100.255", true}, {"198.51.101.0", false},   {"203.0.113.0", true},
        {"203.0.113.255", true},  {"0.0.0.0", false},        {"255.255.255.255", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set.contains(at(c.address)), c.member) << c.address;
    }
}

TEST(NetworkSet, MergesOverlappingAndAdjacentNetworks) {
    // Seven networks leave four ranges: the two /25 halves touch at 127 and 128 and also cover the
    // lone address between their ends, and the /16 lies within the /8. The last two addresses are
    // two apart, so the gap between them has to stay.
    const auto set = setOf({"192.0.2.0/25", "192.0.2.128/25", "192.0.2.5", "10.0.0.0/8",
                            "10.1.0.0/16", "172.16.0.1", "172.16.0.3"});
    EXPECT_EQ(set.rangeCount(), 4u);  // 192.0.2.0/24, 10.0.0.0/8, and the two lone addresses
    EXPECT_TRUE(set.contains(at("192.0.2.255")));
    EXPECT_FALSE(set.contains(at("172.16.0.2")));
}

TEST(NetworkSet, EdgesOfTheAddressSpace) {
    EXPECT_FALSE(platform::NetworkSet().contains(at("0.0.0.0")));
    EXPECT_TRUE(platform::NetworkSet().empty());
    // The /0 covers the other entry, so one range must reach both ends. One past its last address
    // would no longer fit in 32 bits.
    const auto everything = setOf({"0.0.0.0/0", "1.2.3.4"});
    EXPECT_EQ(everything.rangeCount(), 1u);
    EXPECT_TRUE(everything.contains(at("0.0.0.0")));
    EXPECT_TRUE(everything.contains(at("255.255.255.255")));
    // Given highest first, so input order must not matter. The two are neighbours only if the
    // arithmetic wraps around, which would show as one range.
    const auto ends = setOf({"255.255.255.255", "0.0.0.0"});
    EXPECT_EQ(ends.rangeCount(), 2u);
    EXPECT_TRUE(ends.contains(at("255.255.255.255")));
    EXPECT_TRUE(ends.contains(at("0.0.0.0")));
    EXPECT_FALSE(ends.contains(at("255.255.255.254")));
    EXPECT_FALSE(ends.contains(at("0.0.0.1")));
}

// An IPv4 caller is looked up among the IPv4 networks only, and merging works on the 128 bits.
TEST(NetworkSet, HoldsIpv6NetworksApartFromIpv4) {
    const auto set = setOf({"::/0", "192.0.2.0/24"});
    EXPECT_TRUE(set.contains(at("2001:db8::7")));
    EXPECT_TRUE(set.contains(at("192.0.2.9")));
    EXPECT_FALSE(set.contains(at("198.51.100.1")));  // ::/0 holds no IPv4 caller
    // The /104 is the 96 bits of the IPv4-mapped prefix and 8 more, so it acts as an IPv4 /8.
    const auto v6 = setOf({"2001:db8::/33", "2001:db8:8000::/33", "2001:db9::1",
                           "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::ffff:10.0.0.0/104"});
    EXPECT_EQ(v6.rangeCount(), 4u);  // the two halves of 2001:db8::/32 merge
    EXPECT_TRUE(v6.contains(at("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")));
    EXPECT_FALSE(v6.contains(at("2001:db9::")));
    EXPECT_TRUE(v6.contains(at("2001:db9::1")));
    EXPECT_FALSE(v6.contains(at("2001:db9::2")));
    EXPECT_TRUE(v6.contains(at("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
    EXPECT_TRUE(v6.contains(at("10.1.2.3")));  // an IPv4 network written in IPv6 form
    // Adjacent across the 64-bit halves.
    const auto halves = setOf({"2001:db8::/64", "2001:db8:0:1::/64"});
    EXPECT_EQ(halves.rangeCount(), 1u);
}

}  // namespace
