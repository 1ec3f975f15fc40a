#pragma once

#include <string>
#include <vector>

#include "nodes/SettingsFile.h"

namespace nodes {

class TCheckReport;

// Section [defences] of the settings file. Every default is off.
struct TDefenceSettings {
    static constexpr const char* Section = "defences";
    static constexpr int MaxBanConnects = 100;
    static constexpr int MaxBanWithin = 24 * 3600;    // seconds
    static constexpr int MaxBanFor = 30 * 24 * 3600;  // seconds
    static constexpr int DefaultIpv6Prefix = 64;
    static constexpr int MinIpv6Prefix = 16;

    int PerAddress = 0;  // callers online from one address; 0: no limit
    std::string OverLimitText = "BUSY";
    std::string BlockList;  // a path; empty: no list
    std::string AllowList;  // a path; empty: no list, everyone may call
    int BanConnects = 0;    // these connects ...
    int BanWithin = 0;      // ... within these seconds ban an address ...
    int BanFor = 0;         // ... for these seconds; any of the three 0: no ban
    // The limit and the ban count an IPv6 caller by the network of this many leading bits.
    int Ipv6Prefix = DefaultIpv6Prefix;

    bool BansOn() const { return BanConnects > 0 && BanWithin > 0 && BanFor > 0; }
    bool On() const {
        return PerAddress > 0 || !BlockList.empty() || !AllowList.empty() || BansOn();
    }
};

// [defences] as a start uses it. A missing, empty or 0 value is off; a number
// out of range is clamped (a negative one to 0, off); anything else is off.
// Each but the first is a problem; so is a ban rule without all three of its
// keys (incomplete). List paths that are relative are taken from the
// directory of the settings file.
TDefenceSettings ReadDefenceSection(const TSettingsFile& File,
                                    std::vector<TSettingProblem>& Problems);

// --check of [defences]: the values a start would use, their problems, and
// each list file as a start would read it: unreadable, or with bad lines, it
// is a problem. Without the section, one line says that the defences are off.
void CheckDefenceSection(const TSettingsFile& File, TCheckReport& Report);

}  // namespace nodes
