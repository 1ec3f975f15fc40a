#include "web/ForwardedFor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/AsciiText.h"

namespace web {
namespace {

// An entry names an IPv4 or IPv6 address and nothing else; it comes back in
// the form inet_ntop writes, so that one caller always has one spelling. An
// IPv4 address in IPv6 form (::ffff:a.b.c.d, as a proxy on a dual-stack
// socket writes every IPv4 caller) is that IPv4 address: the lists, the bans
// and the limits hold it.
std::optional<std::string> CanonicalAddress(std::string_view Entry) {
    if (Entry.empty() || Entry.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    const std::string text(Entry);
    if (const auto v4 = platform::parseIpv4Address(text)) {
        return platform::formatIpv4Address(*v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::uint32_t v4 = 0;
            std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            return platform::formatIpv4Address(ntohl(v4));
        }
        char buffer[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
        return std::string(buffer);
    }
    return std::nullopt;
}

}  // namespace

bool IsTrustedProxy(std::string_view Address, const std::vector<platform::Ipv4Network>& Trusted) {
    const auto v4 = platform::parseIpv4Address(Address);
    return v4 && std::any_of(Trusted.begin(), Trusted.end(),
                             [&](const platform::Ipv4Network& net) { return net.contains(*v4); });
}

std::optional<TRequestSource> ResolveRequestSource(
    std::string_view PeerAddress, const THttpRequest& Request,
    const std::vector<platform::Ipv4Network>& Trusted) {
    TRequestSource source;
    source.Address = std::string(PeerAddress);
    if (!IsTrustedProxy(PeerAddress, Trusted)) {
        return source;  // anyone can write the field; only the socket is believed
    }
    source.TrustedProxy = true;

    std::vector<std::string> entries;
    for (std::string_view value : Request.FieldValues("x-forwarded-for")) {
        for (;;) {
            const std::size_t comma = value.find(',');
            const auto entry = CanonicalAddress(platform::trimBlanks(value.substr(0, comma)));
            if (!entry) {
                return std::nullopt;
            }
            entries.push_back(*entry);
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    }
    if (entries.empty()) {
        return source;  // the proxy's own request
    }
    source.ViaProxy = true;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (!IsTrustedProxy(*entry, Trusted)) {
            source.Address = *entry;
            source.TrustedProxy = false;
            return source;
        }
    }
    source.Address = entries.front();
    return source;
}

}  // namespace web
