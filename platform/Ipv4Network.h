#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An IPv4 address in dotted decimal, read by inet_pton's rules: four decimal
// parts of 0 to 255, no leading zeros ("010.0.0.1" is refused, not taken as
// octal), nothing before or after. In host byte order.
std::optional<std::uint32_t> parseIpv4Address(std::string_view text);
std::string formatIpv4Address(std::uint32_t address);

// A network: an address with a prefix length. Written "a.b.c.d" (a single
// address, /32) or "a.b.c.d/n" with n from 0 to 32 (no leading zeros); host
// bits set below the prefix make it no network ("10.0.0.1/8" is refused, so a
// typo cannot silently widen or narrow a rule).
struct Ipv4Network {
    std::uint32_t address = 0;
    int prefix = 32;

    std::uint32_t mask() const noexcept {
        return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
    }
    bool contains(std::uint32_t candidate) const noexcept {
        return (candidate & mask()) == address;
    }
    std::string str() const;
};

std::optional<Ipv4Network> parseIpv4Network(std::string_view text);

}  // namespace platform
