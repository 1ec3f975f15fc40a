#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

// The settings section that opens the server's SSH port; `lines` are more of
// its keys, each ending in CR LF.
inline std::string sshSection(std::uint16_t sshPort, const std::string& lines = {}) {
    return "[ssh]\r\nport=" + std::to_string(sshPort) + "\r\n" + lines;
}

// OpenSSH's ssh calling guest@127.0.0.1 on sshPort with nothing from the
// user's own configuration: no keys of the user's, no password prompt, and the
// server's host key taken on first sight into knownHosts (`extra` may insist).
inline std::string sshCommand(std::uint16_t sshPort, const std::filesystem::path& knownHosts,
                              const std::string& extra = {}) {
    return "ssh -F /dev/null -p " + std::to_string(sshPort) +
           " -o UserKnownHostsFile=" + knownHosts.string() +
           " -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o IdentitiesOnly=yes " + extra +
           " guest@127.0.0.1";
}

}  // namespace testing_support
