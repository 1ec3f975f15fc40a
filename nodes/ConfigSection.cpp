/*
 * Turns section [config] into the values a start runs with, gathering problems beside them instead
 * of stopping. Numbers are read with a default and bounds, the visibility is then tested against
 * the show-command table, and the two texts are kept byte for byte. The helpers after it supply
 * wording and a test for what gets logged about these settings.
 */
#include "nodes/ConfigSection.h"

#include <climits>
#include <utility>

#include "nodes/CommandLine.h"
#include "nodes/NodePool.h"

namespace nodes {

TConfigSettings ReadConfigSection(const TSettingsFile& File,
                                  std::vector<TSettingProblem>& Problems) {
    const TSettingsSection section(File, "config", Problems);
    TConfigSettings settings;
    settings.Port = section.Integer("port", TConfigSettings::DefaultPort, 1, 65535);
    settings.MaxConn =
        section.Integer("maxconn", TConfigSettings::DefaultMaxConn, 1, TNodePool::MaxNodes);
    // Not clamped: any other number selects no choice, which runs as Minimized.
    settings.VisibilityIndex =
        section.Integer("visibility", TConfigSettings::DefaultVisibility, INT_MIN, INT_MAX);
    // The bound is the table's size, so the accepted indexes follow the table: with its three
    // entries 0 to 2 pass, while 3 or -4 is reported and becomes -1.
    if (settings.VisibilityIndex < 0 ||
        settings.VisibilityIndex >= static_cast<int>(VisibilityShowCommands.size())) {
        section.AddProblem("visibility", section.Text("visibility"), "-1", "bad-value");
        settings.VisibilityIndex = -1;
    }
    settings.WorkingDir = section.Text("workingdir");
    settings.CommandLine = section.Text("commandline");
    // Kept as the file holds them, so that the close writes them back as they
    // were; every BBS start refuses them.
    for (const auto& [key, text] : {std::pair{"workingdir", &settings.WorkingDir},
                                    std::pair{"commandline", &settings.CommandLine}}) {
        if (HoldsNulByte(*text)) {
            section.AddProblem(key, *text, "none", "bad-value", NulByteNote);
        }
    }
    return settings;
}

const char* VisibilityWord(int VisibilityIndex) {
    switch (VisibilityIndex) {
        case 0:
            return "Normal";
        case 1:
            return "Minimized";
        case 2:
            return "Hidden";
        default:
            return "none";
    }
}

bool CommandLineEmpty(const std::string& CommandLine) {
    // An empty string gives npos too, so it counts as empty like one of blanks, tabs and newlines.
    return CommandLine.find_first_not_of(" \t\n") == std::string::npos;
}

platform::LogLine CommandLineEmptyLine() {
    platform::LogLine line("command-line-empty");
    line.text("note", "every caller will be greeted and let go");
    return line;
}

}  // namespace nodes
