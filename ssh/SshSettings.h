#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nodes/SettingsCheck.h"
#include "nodes/SettingsFile.h"

namespace ssh {

// The section [ssh] of the settings file. Read once at start-up and never
// written back: the window does not show it.
struct TSshSettings {
    std::uint16_t Port = 0;  // 0: no SSH port
    // Private host key files; none: keys made at the first start in the key
    // directory the program gives (the state directory, or beside the settings file).
    std::vector<std::string> HostKeys;
    // An authorized_keys file: only its keys log in. Empty: anyone, without a password.
    std::string AuthorizedKeys;
    // The BBS's CP437 as UTF-8 for the terminal, and the terminal's UTF-8 back as CP437.
    bool Utf8 = false;
    // The bounds of logging in, as sshd's LoginGraceTime, MaxAuthTries and MaxStartups.
    std::chrono::seconds LoginTime{30};
    int MaxAuthTries = 6;
    std::size_t MaxStartups = 100;
    std::size_t MaxStartupsPerAddress = 10;
};

// Why a start as root leaves [ssh] hostkeys unused.
inline constexpr const char* RootStartKeysNote =
    "a start as root reads its host keys from its own directory (--host-key-dir), never "
    "from a path the settings file names";

TSshSettings ReadSshSection(const nodes::TSettingsFile& File,
                            std::vector<nodes::TSettingProblem>& Problems);

// --check of [ssh]: the values a start would use, every problem, the host
// keys' fingerprints from their public key files (never making a key), and
// whether the port can be taken now. KeyDirectory: where a start keeps the
// keys it makes; empty for a start as root, whose keys are checked apart.
void CheckSshSection(const nodes::TSettingsFile& File, const std::string& KeyDirectory,
                     nodes::TCheckReport& Report);

}  // namespace ssh
