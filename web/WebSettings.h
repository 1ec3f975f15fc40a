#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/ListenSection.h"
#include "nodes/SettingsCheck.h"
#include "nodes/SettingsFile.h"
#include "platform/IpNetwork.h"

namespace web {

// The character set the page starts in; a caller's own choice in the browser wins.
enum class TPageCharset { Cp437, Utf8 };

// As the page and the settings file name it: "cp437" or "utf-8".
std::string_view PageCharsetName(TPageCharset Charset);

// The section [web] of the settings file. Read once at start-up and never
// written back: the window does not show it.
struct TWebSettings {
    std::uint16_t Port = 0;  // 0: no web port
    // Where the port listens (keys addresses and freebind); none: every IPv4 address.
    nodes::TListenAddresses Listen;
    // Peers whose X-Forwarded-For is believed; never limited or banned.
    std::vector<platform::IpNetwork> TrustedProxies;
    // Pages allowed to start a caller (scheme://host[:port]); nothing: no check.
    std::optional<std::vector<std::string>> Origins;
    TPageCharset Charset = TPageCharset::Cp437;
};

// An unusable port turns the web port off (a port of the sysop's choosing, never
// a clamped one); an unusable list entry is left out. A list of origins that had
// entries keeps its check even when none was usable, so that a typo never opens it.
TWebSettings ReadWebSection(const nodes::TSettingsFile& File,
                            std::vector<nodes::TSettingProblem>& Problems);

// --check of [web]: the values a start would use, every problem, and whether the
// web port can be taken now (and is not the Telnet port).
void CheckWebSection(const nodes::TSettingsFile& File, nodes::TCheckReport& Report);

}  // namespace web
