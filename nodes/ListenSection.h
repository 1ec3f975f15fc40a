#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/SettingsFile.h"
#include "platform/IpNetwork.h"

namespace nodes {

class TCheckReport;

// Where a port listens: the keys `addresses` and `freebind` of a section of
// their own for the Telnet port ([listen]) and of [web] for the web port.
struct TListenAddresses {
    static constexpr const char* TelnetSection = "listen";

    // IPv4 and IPv6 addresses, each on a socket of its own; none: every IPv4 address.
    std::vector<platform::IpAddress> Addresses;
    // Binds addresses that are not up yet (IP_FREEBIND, IPV6_FREEBIND).
    bool FreeBind = false;
};

// The keys as a start uses them. An entry that is no address is left out and
// is a problem (bad-value); an address listed twice counts once.
TListenAddresses ReadListenAddresses(const TSettingsFile& File, std::string_view Section,
                                     std::vector<TSettingProblem>& Problems);

// The addresses as --check writes them: "127.0.0.1,::1", or every-ipv4-address.
std::string ListenAddressesWord(const TListenAddresses& Listen);

// --check of a port: whether it can be taken now on each address that a start
// would bind (port port=P [section=S] [address=A:P] state=free|in-use|refused).
void CheckListenPort(std::string_view Section, std::uint16_t Port, const TListenAddresses& Listen,
                     TCheckReport& Report);

// A port of a section of its own on its listen addresses: that it is not the
// Telnet port, and whether it can be taken now on each address.
void CheckSectionPort(const TSettingsFile& File, std::string_view Section, std::uint16_t Port,
                      const TListenAddresses& Listen, TCheckReport& Report);

// --check of [listen]: its values, its problems and the Telnet port on each address.
void CheckListenSection(const TSettingsFile& File, TCheckReport& Report);

}  // namespace nodes
