#include "platform/NetworkSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::uint32_t at(const char* text) {
    return *platform::parseIpv4Address(text);
}

platform::NetworkSet setOf(const std::vector<const char*>& texts) {
    std::vector<platform::Ipv4Network> networks;
    for (const char* text : texts) {
        networks.push_back(*platform::parseIpv4Network(text));
    }
    return platform::NetworkSet(networks);
}

struct MemberCase {
    const char* address;
    bool member;
};

TEST(NetworkSet, HoldsExactlyTheAddressesOfItsNetworks) {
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
    const auto set = setOf({"192.0.2.0/25", "192.0.2.128/25", "192.0.2.5", "10.0.0.0/8",
                            "10.1.0.0/16", "172.16.0.1", "172.16.0.3"});
    EXPECT_EQ(set.rangeCount(), 4u);  // 192.0.2.0/24, 10.0.0.0/8, and the two lone addresses
    EXPECT_TRUE(set.contains(at("192.0.2.255")));
    EXPECT_FALSE(set.contains(at("172.16.0.2")));
}

TEST(NetworkSet, EdgesOfTheAddressSpace) {
    EXPECT_FALSE(platform::NetworkSet().contains(at("0.0.0.0")));
    EXPECT_TRUE(platform::NetworkSet().empty());
    const auto everything = setOf({"0.0.0.0/0", "1.2.3.4"});
    EXPECT_EQ(everything.rangeCount(), 1u);
    EXPECT_TRUE(everything.contains(at("0.0.0.0")));
    EXPECT_TRUE(everything.contains(at("255.255.255.255")));
    const auto ends = setOf({"255.255.255.255", "0.0.0.0"});
    EXPECT_EQ(ends.rangeCount(), 2u);
    EXPECT_TRUE(ends.contains(at("255.255.255.255")));
    EXPECT_TRUE(ends.contains(at("0.0.0.0")));
    EXPECT_FALSE(ends.contains(at("255.255.255.254")));
    EXPECT_FALSE(ends.contains(at("0.0.0.1")));
}

}  // namespace
