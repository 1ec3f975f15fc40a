/*
 * Turns the keepalive timeout of a settings file into a value that a start can use, and shows a
 * check both that value and the TCP timers worked out from it. The check goes through the same
 * reader, so the default and the clamping cannot differ between the two.
 */
#include "nodes/KeepAliveSection.h"

#include <string>

namespace nodes {

TKeepAliveSettings ReadKeepAliveSection(const TSettingsFile& File,
                                        std::vector<TSettingProblem>& Problems) {
    const TSettingsSection section(File, TKeepAliveSettings::Section, Problems);
    TKeepAliveSettings settings;
    settings.Timeout = section.Integer("timeout", TKeepAliveSettings::StandardTimeout, 0, 32767);
    return settings;
}

void CheckKeepAliveSection(const TSettingsFile& File, TCheckReport& Report) {
    std::vector<TSettingProblem> problems;
    const TKeepAliveSettings settings = ReadKeepAliveSection(File, problems);
    Report.Uses(TKeepAliveSettings::Section, "timeout", std::to_string(settings.Timeout));
    // The timers are derived from the value already clamped, so the line shows what a socket would
    // get, not what the file says.
    const platform::TcpKeepAlive keepAlive = settings.KeepAlive();
    platform::LogLine line("keepalive");
    if (keepAlive.on()) {
        line.number("idle", keepAlive.idleSeconds)
            .number("interval", keepAlive.intervalSeconds)
            .number("probes", keepAlive.probes)
            .number("user-timeout-ms", static_cast<long long>(keepAlive.userTimeoutMs));
    } else {
        line.word("state", "off");
    }
    Report.Info(line);
    Report.Problems(problems);
}

}  // namespace nodes
