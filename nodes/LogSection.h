#pragma once

#include <vector>

#include "nodes/SettingsFile.h"
#include "platform/EventLog.h"

namespace nodes {

// Section [log]: level=all|errors|off, all when missing or bad.
struct TLogSettings {
    platform::LogLevel Level = platform::LogLevel::All;
};

TLogSettings ReadLogSection(const TSettingsFile& File, std::vector<TSettingProblem>& Problems);

// all, errors or off.
const char* LogLevelWord(platform::LogLevel Level);

}  // namespace nodes
