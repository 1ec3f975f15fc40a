#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An IPv4 or IPv6 address. Both families share one 128-bit space: an IPv4 address is held as
// the IPv4-mapped IPv6 address ::ffff:a.b.c.d, which is also what a dual-stack socket or a proxy
// writes for an IPv4 caller, so each caller has exactly one value.
struct IpAddress {
    std::uint64_t high = 0;  // the first 64 bits, in host order
    std::uint64_t low = 0;

    static IpAddress fromIpv4(std::uint32_t address) noexcept {
        return {0, (std::uint64_t{0xFFFF} << 32) | address};
    }
    // From the 16 bytes of an in6_addr, in network order.
    static IpAddress fromIpv6Bytes(const std::uint8_t* bytes) noexcept;

    bool isIpv4() const noexcept { return high == 0 && (low >> 32) == 0xFFFF; }
    std::uint32_t ipv4() const noexcept { return static_cast<std::uint32_t>(low); }
    // The address with every bit below the first prefixBits (of 128) cleared.
    IpAddress masked(int prefixBits) const noexcept;

    auto operator<=>(const IpAddress&) const = default;
};

// Read as inet_pton reads them: dotted decimal for IPv4 (no leading zeros: "010.0.0.1" is no
// address, not 8.0.0.1), RFC 4291 text for IPv6; nothing before or after.
std::optional<IpAddress> parseIpAddress(std::string_view text);
// inet_ntop's writing: dotted decimal for an IPv4 address, compressed lower case for IPv6.
std::string formatIpAddress(const IpAddress& address);

// A network: an address with a prefix length. Written "a.b.c.d" or "a.b.c.d/n" (n from 0 to 32)
// for IPv4, and "x::y" or "x::/n" (n from 0 to 128) for IPv6; a lone address is its own network.
// Host bits set below the prefix make it no network ("10.0.0.1/8" is refused, so a typo cannot
// silently widen or narrow a rule). An IPv6 network holds IPv4 callers only where it lies within
// ::ffff:0:0/96; "::/0" is every IPv6 caller, not every caller.
struct IpNetwork {
    IpAddress address;
    int prefix = 128;  // of the 128 bits; an IPv4 network "/n" has 96 + n

    bool isIpv4() const noexcept { return prefix >= 96 && address.isIpv4(); }
    // The network's last address.
    IpAddress last() const noexcept;
    bool contains(const IpAddress& candidate) const noexcept;
    // As parseIpNetwork reads it, the prefix always written ("192.0.2.7/32", "2001:db8::/64").
    std::string str() const;
};

std::optional<IpNetwork> parseIpNetwork(std::string_view text);

}  // namespace platform

template <>
struct std::hash<platform::IpAddress> {
    std::size_t operator()(const platform::IpAddress& address) const noexcept {
        return std::hash<std::uint64_t>{}(address.high * 0x9E3779B97F4A7C15ULL ^ address.low);
    }
};
