#include "platform/IpNetwork.h"

#include <arpa/inet.h>

#include <array>

namespace platform {

namespace {

// The bits of the 64-bit half that a prefix of `bits` (counted within that half) keeps.
std::uint64_t keptBits(int bits) noexcept {
    return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

// A prefix length in decimal without leading zeros, at most `max`.
std::optional<int> parsePrefix(std::string_view digits, int max) {
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    int prefix = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        prefix = prefix * 10 + (c - '0');
    }
    return prefix <= max ? std::optional<int>(prefix) : std::nullopt;
}

}  // namespace

IpAddress IpAddress::fromIpv6Bytes(const std::uint8_t* bytes) noexcept {
    IpAddress address;
    for (int i = 0; i < 8; ++i) {
        address.high = (address.high << 8) | bytes[i];
        address.low = (address.low << 8) | bytes[8 + i];
    }
    return address;
}

IpAddress IpAddress::masked(int prefixBits) const noexcept {
    return {high & keptBits(prefixBits), low & keptBits(prefixBits - 64)};
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // inet_pton takes a C string: a NUL would end it early and let a prefix pass for the whole.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != text.npos) {
        return std::nullopt;
    }
    const std::string terminated(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
        return IpAddress::fromIpv4(ntohl(v4.s_addr));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
        return IpAddress::fromIpv6Bytes(v6.s6_addr);
    }
    return std::nullopt;
}

std::string formatIpAddress(const IpAddress& address) {
    if (address.isIpv4()) {
        const in_addr v4{htonl(address.ipv4())};
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    in6_addr v6{};
    for (int i = 0; i < 8; ++i) {
        v6.s6_addr[i] = static_cast<std::uint8_t>(address.high >> (56 - 8 * i));
        v6.s6_addr[8 + i] = static_cast<std::uint8_t>(address.low >> (56 - 8 * i));
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return text;
}

IpAddress IpNetwork::last() const noexcept {
    return {address.high | ~keptBits(prefix), address.low | ~keptBits(prefix - 64)};
}

bool IpNetwork::contains(const IpAddress& candidate) const noexcept {
    // An IPv4 caller is held only by a network within the IPv4 space, and the other way round.
    return candidate.isIpv4() == isIpv4() && candidate.masked(prefix) == address;
}

std::string IpNetwork::str() const {
    return formatIpAddress(address) + "/" + std::to_string(isIpv4() ? prefix - 96 : prefix);
}

std::optional<IpNetwork> parseIpNetwork(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    const std::optional<IpAddress> address = parseIpAddress(addressText);
    if (!address) {
        return std::nullopt;
    }
    // The prefix counts in the family the text is written in: "/8" of a dotted address is
    // "/104" of the mapped one.
    const bool dotted = addressText.find(':') == std::string_view::npos;
    IpNetwork network{*address, 128};
    if (slash != std::string_view::npos) {
        const std::optional<int> prefix = parsePrefix(text.substr(slash + 1), dotted ? 32 : 128);
        if (!prefix) {
            return std::nullopt;
        }
        network.prefix = dotted ? 96 + *prefix : *prefix;
    }
    if (network.address.masked(network.prefix) != network.address) {
        return std::nullopt;
    }
    return network;
}

}  // namespace platform
