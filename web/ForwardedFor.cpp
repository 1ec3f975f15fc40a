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
    const std::optional<platform::IpAddress> address = platform::parseIpAddress(Entry);
    return address ? std::optional<std::string>(platform::formatIpAddress(*address)) : std::nullopt;
}

}  // namespace

bool IsTrustedProxy(std::string_view Address, const std::vector<platform::IpNetwork>& Trusted) {
    const auto address = platform::parseIpAddress(Address);
    return address &&
           std::any_of(Trusted.begin(), Trusted.end(),
                       [&](const platform::IpNetwork& net) { return net.contains(*address); });
}

std::optional<TRequestSource> ResolveRequestSource(
    std::string_view PeerAddress, const THttpRequest& Request,
    const std::vector<platform::IpNetwork>& Trusted) {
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
