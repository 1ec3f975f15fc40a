/*
 * Turns a connection's two endpoints into NAME=value strings, and recognises such names by whole
 * name or by prefix. The two sides must agree: a name newly set here needs an entry in FactNames
 * or FactPrefixes, or the server's own value for it is no longer left out.
 */
#include "nodes/CallerFacts.h"

#include <array>

#include "platform/IpNetwork.h"

namespace nodes {
namespace {

// Prefixes also catch names that are not set here, such as TCPREMOTEHOST.
constexpr std::array<std::string_view, 5> FactPrefixes = {"TCPREMOTE", "TCPLOCAL", "TCP6REMOTE",
                                                          "TCP6LOCAL", "TCP6INTERFACE"};
constexpr std::array<std::string_view, 3> FactNames = {"PROTO", "VORNTELSRV_NODE",
                                                       "VORNTELSRV_TRANSPORT"};

// Text that does not parse counts as not IPv6, so an empty address gives PROTO=TCP.
bool IsIpv6(const std::string& Address) {
    const auto parsed = platform::parseIpAddress(Address);
    return parsed && !parsed->isIpv4();
}

}  // namespace

std::vector<std::string> CallerFacts(const platform::SocketBinding& Caller,
                                     std::string_view Transport, int Node) {
    std::vector<std::string> facts;
    const bool ipv6 = IsIpv6(Caller.peerAddress);
    facts.push_back(ipv6 ? "PROTO=TCP6" : "PROTO=TCP");
    // An IPv6 caller from port 4000 gets both TCPREMOTEPORT=4000 and TCP6REMOTEPORT=4000.
    for (const std::string_view family : ipv6 ? std::vector<std::string_view>{"TCP", "TCP6"}
                                              : std::vector<std::string_view>{"TCP"}) {
        const std::string prefix(family);
        const auto add = [&](std::string_view Name, const std::string& Value) {
            if (!Value.empty()) {
                facts.push_back(prefix + std::string(Name) + "=" + Value);
            }
        };
        const auto port = [](std::uint16_t Number) {
            return Number == 0 ? std::string() : std::to_string(Number);
        };
        add("REMOTEIP", Caller.peerAddress);
        add("REMOTEPORT", port(Caller.peerPort));
        add("LOCALIP", Caller.localAddress);
        add("LOCALPORT", port(Caller.localPort));
    }
    facts.push_back("VORNTELSRV_NODE=" + std::to_string(Node));
    facts.push_back("VORNTELSRV_TRANSPORT=" + std::string(Transport));
    return facts;
}

bool IsCallerFactName(std::string_view Name) {
    for (const std::string_view name : FactNames) {
        if (Name == name) {
            return true;
        }
    }
    for (const std::string_view prefix : FactPrefixes) {
        // substr clips at the end of a shorter name, so "TCP" is compared whole and matches no
        // prefix.
        if (Name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

}  // namespace nodes
