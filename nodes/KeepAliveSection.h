#pragma once

#include <vector>

#include "nodes/SettingsCheck.h"
#include "nodes/SettingsFile.h"
#include "platform/TcpKeepAlive.h"

namespace nodes {

// Section [keepalive]: timeout=SECONDS, within which a Telnet caller whose
// network has vanished is found dead and its BBS's socket fails (ETIMEDOUT);
// 0 turns it off. 120 when missing; 0 to 32767, others clamped.
struct TKeepAliveSettings {
    static constexpr const char* Section = "keepalive";
    static constexpr int StandardTimeout = 120;

    int Timeout = StandardTimeout;

    platform::TcpKeepAlive KeepAlive() const { return platform::TcpKeepAlive::within(Timeout); }
};

TKeepAliveSettings ReadKeepAliveSection(const TSettingsFile& File,
                                        std::vector<TSettingProblem>& Problems);

// --check's look at [keepalive].
void CheckKeepAliveSection(const TSettingsFile& File, TCheckReport& Report);

}  // namespace nodes
