#pragma once

#include <vector>

#include "nodes/SettingsFile.h"
#include "platform/IpNetwork.h"

namespace nodes {

class TCheckReport;

// Section [relays] of the settings file: the TCP relays (HAProxy, nginx's
// stream module) that put a PROXY protocol header in front of each caller
// they pass to the Telnet port. Off by default: with no relay trusted, no
// header is ever parsed.
struct TRelaySettings {
    static constexpr const char* Section = "relays";

    std::vector<platform::IpNetwork> Trusted;
};

// An entry that is no IPv4 or IPv6 address or network is left out (bad-value).
TRelaySettings ReadRelaySection(const TSettingsFile& File, std::vector<TSettingProblem>& Problems);

// --check of [relays]: the relays a start would trust, the entries left out,
// and a warning for a trusted network that holds a loopback address: every
// local program could then name any caller, and get that caller banned.
void CheckRelaySection(const TSettingsFile& File, TCheckReport& Report);

}  // namespace nodes
