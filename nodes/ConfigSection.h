#pragma once

#include <string>
#include <vector>

#include "nodes/SettingsFile.h"
#include "platform/EventLog.h"

namespace nodes {

// The five settings of section [config] as a start uses them: port and node
// count clamped as the window's edits clamp them, the visibility index as the
// window's box takes it (-1 where it selects nothing), and the two texts as the
// file's bytes.
struct TConfigSettings {
    static constexpr int DefaultPort = 23;
    static constexpr int DefaultMaxConn = 255;
    static constexpr int DefaultVisibility = 1;

    int Port = DefaultPort;
    int MaxConn = DefaultMaxConn;
    int VisibilityIndex = DefaultVisibility;
    std::string WorkingDir;
    std::string CommandLine;
};

TConfigSettings ReadConfigSection(const TSettingsFile& File,
                                  std::vector<TSettingProblem>& Problems);

// What a problem says of a text that holds a NUL byte: it is kept in the file,
// and no BBS starts with it.
inline constexpr const char* NulByteNote = "a NUL byte: no BBS starts, every caller is let go";

// The visibility as the listening line names it: Normal, Minimized, Hidden or none.
const char* VisibilityWord(int VisibilityIndex);

// Whether the command holds no word at all: every caller is then greeted and let go.
bool CommandLineEmpty(const std::string& CommandLine);

// command-line-empty note="every caller will be greeted and let go"
platform::LogLine CommandLineEmptyLine();

}  // namespace nodes
