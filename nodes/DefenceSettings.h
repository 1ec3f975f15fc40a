#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nodes {

// Section [defences] of the settings file. Every default is off.
struct TDefenceSettings {
    static constexpr const char* Section = "defences";
    static constexpr int MaxBanConnects = 100;
    static constexpr int MaxBanWithin = 24 * 3600;    // seconds
    static constexpr int MaxBanFor = 30 * 24 * 3600;  // seconds

    int PerAddress = 0;  // callers online from one address; 0: no limit
    std::string OverLimitText = "BUSY";
    std::string BlockList;  // a path; empty: no list
    std::string AllowList;  // a path; empty: no list, everyone may call
    int BanConnects = 0;    // these connects ...
    int BanWithin = 0;      // ... within these seconds ban an address ...
    int BanFor = 0;         // ... for these seconds; any of the three 0: no ban

    bool BansOn() const { return BanConnects > 0 && BanWithin > 0 && BanFor > 0; }
    bool On() const {
        return PerAddress > 0 || !BlockList.empty() || !AllowList.empty() || BansOn();
    }
};

// A value that could not be used as the file has it.
struct TSettingProblem {
    std::string Key;
    bool InFile = true;     // false: the key is missing
    std::string FileValue;  // as the file has it
    std::string Used;       // what is used instead
    std::string Reason;     // clamped, not-a-number, incomplete (a ban rule without all three)
};

struct TDefenceSettingsRead {
    TDefenceSettings Settings;
    std::vector<TSettingProblem> Problems;
};

// The [defences] section of settings file content. List paths that are
// relative are taken from the directory of settingsPath.
TDefenceSettingsRead ParseDefenceSettings(std::string_view Content,
                                          const std::string& SettingsPath);

// Reads the settings file and logs each problem as a "setting" line. A file
// that cannot be read gives every default (off) without a line: the reading of
// [config] reports the file itself.
TDefenceSettings LoadDefenceSettings(const std::string& SettingsPath);

void LogSettingProblem(const TSettingProblem& Problem);

}  // namespace nodes
