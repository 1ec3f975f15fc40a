/*
 * Turns the [ssh] section of the settings file into a TSshSettings and, for a check run, reports
 * what a start would do with it. The check reads the section through the same ReadSshSection, so
 * both see the same defaults and ranges. It then lists the values and problems, and goes on to key
 * files and the port only when a port is set. An empty KeyDirectory marks a start as root and
 * switches the host key checks off.
 */
#include "ssh/SshSettings.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "platform/ProfileFile.h"
#include "ssh/AuthorizedKeys.h"
#include "ssh/HostKeys.h"

namespace ssh {
namespace {

constexpr std::string_view Section = "ssh";

// Paths are separated by commas: a path may hold a blank.
std::vector<std::string> Paths(std::string_view Text) {
    // Blanks around a path are trimmed and empty pieces dropped: " /a , ,/b c" gives "/a" and "/b
    // c". An empty text gives an empty list, which callers take as no host keys named.
    std::vector<std::string> paths;
    while (!Text.empty()) {
        const std::size_t comma = std::min(Text.find(','), Text.size());
        std::string_view path = Text.substr(0, comma);
        // The last piece has no comma after it, so comma equals the size and comma + 1 would pass
        // the end; the min stops there. For "a,b" the first round removes 2 characters, the second
        // 1.
        Text.remove_prefix(std::min(comma + 1, Text.size()));
        while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) {
            path.remove_prefix(1);
        }
        while (!path.empty() && (path.back() == ' ' || path.back() == '\t')) {
            path.remove_suffix(1);
        }
        if (!path.empty()) {
            paths.emplace_back(path);
        }
    }
    return paths;
}

void CheckHostKeys(const TSshSettings& Ssh, const std::string& KeyDirectory,
                   nodes::TCheckReport& Report) {
    const bool made = Ssh.HostKeys.empty();
    for (const std::string& path : made ? MadeKeyPaths(KeyDirectory) : Ssh.HostKeys) {
        platform::LogLine line("ssh-host-key");
        const std::string publicPath = path + ".pub";
        // Only a key the program makes itself may be absent, and only if both its files are. When
        // one of the pair exists, or the path comes from the settings, the public file is read and
        // a failure there becomes a problem.
        if (made && ::access(path.c_str(), F_OK) != 0 && ::access(publicPath.c_str(), F_OK) != 0) {
            Report.Info(line.text("file", path).word("state", "made-at-start"));
            continue;
        }
        // Caught per key, so one unreadable file does not hide the results for the others.
        try {
            const THostKey key = ReadPublicKey(publicPath);
            Report.Info(line.word("type", key.Type)
                            .word("fingerprint", key.Fingerprint)
                            .text("file", path));
        } catch (const std::exception& error) {
            Report.Problem(line.text("file", path).text("error", error.what()));
        }
    }
}

void CheckAuthorizedKeys(const std::string& Path, nodes::TCheckReport& Report) {
    std::ifstream file(Path, std::ios::binary);
    platform::LogLine line("ssh-authorized-keys");
    line.text("file", Path);
    if (!file) {
        Report.Problem(line.text("error", "cannot be read"));
        return;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const TAuthorizedKeys keys = ParseAuthorizedKeys(text.str());
    // Each refused line becomes a problem of its own, while the good lines are still counted
    // below.
    for (const TRefusedKeyLine& refused : keys.Refused) {
        Report.Problem(platform::LogLine("ssh-key-refused")
                           .text("file", Path)
                           .number("line", refused.Line)
                           .text("reason", refused.Reason));
    }
    line.number("keys", static_cast<long long>(keys.Keys.size()));
    // An existing file without a usable key locks everyone out, unlike an empty setting, which
    // lets anyone in; hence a problem, not information.
    if (keys.Keys.empty()) {
        Report.Problem(line.text("note", "no key can log in"));
    } else {
        Report.Info(line);
    }
}

}  // namespace

TSshSettings ReadSshSection(const nodes::TSettingsFile& File,
                            std::vector<nodes::TSettingProblem>& Problems) {
    const nodes::TSettingsSection section(File, std::string(Section), Problems);
    TSshSettings settings;
    settings.Port = section.OptionalPort("port");
    settings.HostKeys = Paths(section.Text("hostkeys"));
    settings.AuthorizedKeys = section.Text("authorizedkeys");
    settings.Utf8 = section.Switch("utf8", false);
    // The numbers are the default, the lowest and the highest value. The defaults here repeat
    // those in TSshSettings, so a change to one needs the other changed too.
    settings.LoginTime = std::chrono::seconds(section.Integer("logintime", 30, 1, 600));
    settings.MaxAuthTries = section.Integer("maxauthtries", 6, 1, 100);
    settings.MaxStartups = static_cast<std::size_t>(section.Integer("maxstartups", 100, 1, 10000));
    settings.MaxStartupsPerAddress =
        static_cast<std::size_t>(section.Integer("maxstartupsperaddress", 10, 1, 10000));
    return settings;
}

void CheckSshSection(const nodes::TSettingsFile& File, const std::string& KeyDirectory,
                     nodes::TCheckReport& Report) {
    std::vector<nodes::TSettingProblem> problems;
    const TSshSettings ssh = ReadSshSection(File, problems);
    Report.Uses(Section, "port", std::to_string(ssh.Port));
    // A start as root does not use the hostkeys setting, so it is reported as "root-start" and a
    // setting that is present draws a warning. Otherwise either the directory or, in the loop
    // below, each named path is shown.
    if (KeyDirectory.empty()) {
        Report.Uses(Section, "hostkeys", "root-start");
        if (!ssh.HostKeys.empty()) {
            Report.Warning(
                platform::LogLine("ssh-host-keys-setting-ignored").text("note", RootStartKeysNote));
        }
    } else if (ssh.HostKeys.empty()) {
        Report.UsesText(Section, "hostkeys", KeyDirectory);
    }
    // The empty vector keeps paths that a root start ignores out of the list of values in use.
    for (const std::string& path :
         KeyDirectory.empty() ? std::vector<std::string>() : ssh.HostKeys) {
        Report.UsesText(Section, "hostkeys", path);
    }
    if (ssh.AuthorizedKeys.empty()) {
        Report.Uses(Section, "authorizedkeys", "anyone");
    } else {
        Report.UsesText(Section, "authorizedkeys", ssh.AuthorizedKeys);
    }
    Report.Uses(Section, "utf8", ssh.Utf8 ? "on" : "off");
    Report.Uses(Section, "logintime", std::to_string(ssh.LoginTime.count()));
    Report.Uses(Section, "maxauthtries", std::to_string(ssh.MaxAuthTries));
    Report.Uses(Section, "maxstartups", std::to_string(ssh.MaxStartups));
    Report.Uses(Section, "maxstartupsperaddress", std::to_string(ssh.MaxStartupsPerAddress));
    Report.Problems(problems);
    // Port 0 means no SSH port, so the files and the port are not examined. The values and setting
    // problems have been reported by now, so a typing error in a disabled section still shows.
    if (ssh.Port == 0) {
        return;
    }
    if (!KeyDirectory.empty()) {
        CheckHostKeys(ssh, KeyDirectory, Report);
    }
    if (!ssh.AuthorizedKeys.empty()) {
        CheckAuthorizedKeys(ssh.AuthorizedKeys, Report);
    }
    nodes::CheckSectionPort(File, Section, ssh.Port, Report);
}

}  // namespace ssh
