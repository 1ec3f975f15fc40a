#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Ipv4Network.h"

namespace web {

// The section [web] of the settings file. Read once at start-up and never
// written back: the window does not show it.
struct TWebSettings {
    std::uint16_t Port = 0;  // 0: no web port
    // Peers whose X-Forwarded-For is believed; never limited or banned.
    std::vector<platform::Ipv4Network> TrustedProxies;
    // Pages allowed to start a caller (scheme://host[:port]); nothing: no check.
    std::optional<std::vector<std::string>> Origins;
};

// A value that could not be used as it stands, for the log.
struct TWebSettingProblem {
    std::string Key;
    std::string FileValue;
    std::string Used;
    std::string Reason;  // not-a-number, bad-value
};

// From the text of a settings file. An unusable port turns the web port off;
// an unusable list entry is left out (a list of origins that had entries
// keeps its check even when none was usable, so that a typo never opens it).
TWebSettings ReadWebSettings(std::string_view Content, std::vector<TWebSettingProblem>& Problems);

// From the file itself; a missing or unreadable file gives the defaults.
TWebSettings LoadWebSettings(const std::string& Path, std::vector<TWebSettingProblem>& Problems);

// Writes each problem to the event log as a "setting" line of section web.
void LogWebSettingProblems(const std::vector<TWebSettingProblem>& Problems);

}  // namespace web
