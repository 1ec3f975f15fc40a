/*
 * Reads section [defences] into settings that can be used as they are, and reports on them for a
 * check. The check goes through the same reading function as a start, so it shows the values after
 * clamping, path resolution and the all-or-nothing ban rule. Only then does it open the two list
 * files, at the paths already resolved. Problems are appended to the list the caller passes in,
 * and the ban rule looks back into that list to avoid reporting a key twice.
 */
#include "nodes/DefenceSection.h"

#include <algorithm>

#include "nodes/AccessLists.h"
#include "nodes/NodePool.h"
#include "nodes/SettingsCheck.h"
#include "platform/ProfileFile.h"

namespace nodes {
namespace {

// 0 (off) when the key is missing, empty or 0; otherwise a whole number from
// Min to Max. Out of range it is clamped, a negative number to 0; anything
// else gives 0. Either way it is a problem.
int Number(const TSettingsSection& Section, const char* Key, int Min, int Max) {
    const std::string Text = Section.Text(Key);
    if (Text.empty()) {
        return 0;
    }
    const std::optional<int> Value = platform::parseProfileInteger(Text);
    if (!Value) {
        Section.AddProblem(Key, Text, "0", "not-a-number", DefaultUsedNote);
        return 0;
    }
    // Zero leaves before the clamp, which would otherwise raise it to Min and switch on what the
    // file turned off: banconnects 0 would become 2.
    if (*Value == 0) {
        return 0;
    }
    // Min bounds positive numbers only. For banconnects, 1 becomes 2, 500 becomes 100 and -5
    // becomes 0, each reported as clamped.
    const int Used = *Value < 0 ? 0 : std::clamp(*Value, Min, Max);
    if (Used != *Value) {
        Section.AddProblem(Key, Text, std::to_string(Used), "clamped");
    }
    return Used;
}

std::string ListPath(const std::string& Text, const std::string& SettingsPath) {
    // An empty text must stay empty, since it means no list; joined to the directory it would name
    // a list and turn the defences on.
    if (Text.empty() || Text.front() == '/') {
        return Text;
    }
    // The slash is kept, so "/etc/bbs.ini" and "block.txt" give "/etc/block.txt". A settings path
    // without a slash leaves the text relative to the process's working directory.
    const std::size_t Slash = SettingsPath.rfind('/');
    return Slash == std::string::npos ? Text : SettingsPath.substr(0, Slash + 1) + Text;
}

void CheckList(const char* Key, const std::string& Path, TCheckReport& Report) {
    if (Path.empty()) {
        return;
    }
    const TListFile List = ReadListFile(Path);
    if (!List.Read) {
        Report.Problem(ListUnreadableLine(Path, List.Problem));
        return;
    }
    for (const platform::AddressListBadLine& Bad : List.Entries.badLines) {
        Report.Problem(ListBadLine(Path, Bad));
    }
    // The count can exceed the lines kept, so the rest is reported as one number: 25 counted with
    // 20 kept gives more=5.
    if (List.Entries.badLineCount > List.Entries.badLines.size()) {
        Report.Problem(platform::LogLine("list-bad-line")
                           .text("path", Path)
                           .number("more", static_cast<long long>(List.Entries.badLineCount -
                                                                  List.Entries.badLines.size())));
    }
    // Reached with bad lines as well, so a list can have both problems and a loaded line.
    Report.Info(ListLoadedLine(Path, List.Entries).word("key", Key));
}

}  // namespace

TDefenceSettings ReadDefenceSection(const TSettingsFile& File,
                                    std::vector<TSettingProblem>& Problems) {
    const TSettingsSection Section(File, TDefenceSettings::Section, Problems);
    TDefenceSettings Settings;
    Settings.PerAddress = Number(Section, "peraddress", 0, TNodePool::MaxNodes);
    if (std::string Text = Section.Text("overlimittext"); !Text.empty()) {
        Settings.OverLimitText = std::move(Text);
    }
    Settings.BlockList = ListPath(Section.Text("blocklist"), File.Path());
    Settings.AllowList = ListPath(Section.Text("allowlist"), File.Path());

    // One connect is no pattern: the least that can ban is two.
    Settings.BanConnects = Number(Section, "banconnects", 2, TDefenceSettings::MaxBanConnects);
    Settings.BanWithin = Number(Section, "banwithin", 0, TDefenceSettings::MaxBanWithin);
    Settings.BanFor = Number(Section, "banfor", 0, TDefenceSettings::MaxBanFor);
    // The prefix has no off state, so it does not go through Number: 0 is not special here, and
    // the default is 64.
    Settings.Ipv6Prefix = Section.Integer("ipv6prefix", TDefenceSettings::DefaultIpv6Prefix,
                                          TDefenceSettings::MinIpv6Prefix, 128);
    // With all three at 0 no ban was asked for, and nothing is said about it.
    const bool Some = Settings.BanConnects > 0 || Settings.BanWithin > 0 || Settings.BanFor > 0;
    if (Some && !Settings.BansOn()) {
        // Half a ban rule is a mistake, not a choice: say which part is wanting,
        // unless its value has been reported already.
        for (const auto& [Key, Value] :
             {std::pair{"banconnects", Settings.BanConnects},
              std::pair{"banwithin", Settings.BanWithin}, std::pair{"banfor", Settings.BanFor}}) {
            // The caller's list may already hold problems of other sections, so the section is
            // compared along with the key.
            const bool Reported = std::any_of(
                Problems.begin(), Problems.end(), [&, Key = Key](const TSettingProblem& P) {
                    return P.Section == TDefenceSettings::Section && P.Key == Key;
                });
            if (Value == 0 && !Reported) {
                Section.AddProblem(Key, Section.Text(Key), "0", "incomplete");
            }
        }
        // All three are cleared together, so that no half rule is seen later: banconnects 5 and
        // banwithin 60 without banfor end as 0, 0, 0, with banfor reported.
        Settings.BanConnects = Settings.BanWithin = Settings.BanFor = 0;
    }
    return Settings;
}

void CheckDefenceSection(const TSettingsFile& File, TCheckReport& Report) {
    if (!File.HasSection(TDefenceSettings::Section)) {
        Report.Info(platform::LogLine("defences").word("state", "off"));
        return;
    }
    std::vector<TSettingProblem> Problems;
    // The problems are gathered apart from the report, so that the values in use come first and
    // their problems after them.
    const TDefenceSettings Settings = ReadDefenceSection(File, Problems);
    const char* Section = TDefenceSettings::Section;
    Report.Uses(Section, "peraddress", std::to_string(Settings.PerAddress));
    Report.UsesText(Section, "overlimittext", Settings.OverLimitText);
    Report.UsesText(Section, "blocklist", Settings.BlockList);
    Report.UsesText(Section, "allowlist", Settings.AllowList);
    Report.Uses(Section, "banconnects", std::to_string(Settings.BanConnects));
    Report.Uses(Section, "banwithin", std::to_string(Settings.BanWithin));
    Report.Uses(Section, "banfor", std::to_string(Settings.BanFor));
    Report.Uses(Section, "ipv6prefix", std::to_string(Settings.Ipv6Prefix));
    Report.Problems(Problems);
    CheckList("blocklist", Settings.BlockList, Report);
    CheckList("allowlist", Settings.AllowList, Report);
}

}  // namespace nodes
