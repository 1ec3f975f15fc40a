/*
 * Maps the log level between its word in the settings and the logger's enum, in both directions,
 * with "all" as the fallback each way.
 */
#include "nodes/LogSection.h"

namespace nodes {

TLogSettings ReadLogSection(const TSettingsFile& File, std::vector<TSettingProblem>& Problems) {
    const TSettingsSection section(File, "log", Problems);
    TLogSettings settings;
    // Choice answers with a position in this list, so the case numbers must follow the order of
    // its words; 0 is the fallback.
    switch (section.Choice("level", {"all", "errors", "off"}, 0)) {
        case 1:
            settings.Level = platform::LogLevel::Errors;
            break;
        case 2:
            settings.Level = platform::LogLevel::Off;
            break;
        default:
            settings.Level = platform::LogLevel::All;
            break;
    }
    return settings;
}

const char* LogLevelWord(platform::LogLevel Level) {
    switch (Level) {
        case platform::LogLevel::Errors:
            return "errors";
        case platform::LogLevel::Off:
            return "off";
        default:
            return "all";
    }
}

}  // namespace nodes
