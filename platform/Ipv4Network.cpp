/*
 * Converts IPv4 addresses and networks between text and host-order numbers, on which masks work
 * directly. parseIpv4Network hands the part before the slash to parseIpv4Address and checks the
 * prefix and host bits itself; a refusal at either stage comes back as an empty optional.
 */
#include "platform/Ipv4Network.h"

#include <arpa/inet.h>

namespace platform {

std::optional<std::uint32_t> parseIpv4Address(std::string_view text) {
    // inet_pton takes a C string; anything longer than "255.255.255.255" is no address.
    // A NUL would end the C string early and let a prefix pass for the whole.
    if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string terminated(text);
    in_addr address{};
    if (::inet_pton(AF_INET, terminated.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return ntohl(address.s_addr);
}

std::string formatIpv4Address(std::uint32_t address) {
    in_addr network{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &network, text, sizeof text);
    return text;
}

std::string Ipv4Network::str() const {
    return formatIpv4Address(address) + "/" + std::to_string(prefix);
}

std::optional<Ipv4Network> parseIpv4Network(std::string_view text) {
    Ipv4Network network;
    const std::size_t slash = text.find('/');
    // Without a slash, substr(0, npos) is the whole text, so a lone address takes this path too
    // and keeps the default prefix.
    const std::optional<std::uint32_t> address = parseIpv4Address(text.substr(0, slash));
    if (!address) {
        return std::nullopt;
    }
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // "0" passes, "00" and "08" do not; two digits also keep the sum below at 99 or less.
        if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) {
            return std::nullopt;
        }
        int prefix = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > 32) {
            return std::nullopt;
        }
        network.prefix = prefix;
    }
    network.address = *address;
    if ((network.address & ~network.mask()) != 0) {
        return std::nullopt;
    }
    return network;
}

}  // namespace platform
