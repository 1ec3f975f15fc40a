/*
 * Reads the relay networks through the shared section reader, which leaves out unusable entries
 * and records a problem for each. The check calls that same reader, so it shows the list a start
 * would get, and then warns of each network that overlaps loopback; a warning leaves the exit
 * status alone.
 */
#include "nodes/RelaySection.h"

#include "nodes/SettingsCheck.h"

namespace nodes {
namespace {

bool HoldsLoopback(const platform::IpNetwork& Network) {
    // Built once, on the first call. Both literals have to parse, because the results are
    // dereferenced untested.
    static const platform::IpNetwork Loopbacks[] = {*platform::parseIpNetwork("127.0.0.0/8"),
                                                    *platform::parseIpNetwork("::1")};
    for (const platform::IpNetwork& loopback : Loopbacks) {
        if (Network.contains(loopback.address) || loopback.contains(Network.address)) {
            return true;
        }
    }
    return false;
}

}  // namespace

TRelaySettings ReadRelaySection(const TSettingsFile& File, std::vector<TSettingProblem>& Problems) {
    const TSettingsSection section(File, TRelaySettings::Section, Problems);
    TRelaySettings settings;
    settings.Trusted = section.Networks("trusted");
    return settings;
}

void CheckRelaySection(const TSettingsFile& File, TCheckReport& Report) {
    std::vector<TSettingProblem> problems;
    const TRelaySettings relays = ReadRelaySection(File, problems);
    Report.UsesNetworks(TRelaySettings::Section, "trusted", relays.Trusted);
    Report.Problems(problems);
    for (const platform::IpNetwork& network : relays.Trusted) {
        if (HoldsLoopback(network)) {
            Report.Warning(platform::LogLine("trusted-relay")
                               .word("network", network.str())
                               .word("reason", "loopback")
                               .text("note",
                                     "any local program, a BBS door among them, can then name any "
                                     "caller and get it banned; let the relay connect from an "
                                     "address of its own"));
        }
    }
}

}  // namespace nodes
