#pragma once

#include <mutex>
#include <string>

namespace nodes {

// The three settings that each connection reads when it reaches its BBS start.
struct TBbsSettingsValues {
    int VisibilityIndex = 1;  // -1 when the box shows no choice
    std::string CommandLine;
    std::string WorkingDir;
};

// A snapshot of those settings that the window updates on every edit and that
// handlers read at the moment of use, without waiting for the window's thread.
class TBbsSettings {
public:
    TBbsSettingsValues Read() const;
    void SetVisibilityIndex(int index);
    void SetCommandLine(std::string text);
    void SetWorkingDir(std::string text);

private:
    mutable std::mutex FLock;
    TBbsSettingsValues FValues;
};

}  // namespace nodes
