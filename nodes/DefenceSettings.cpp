/*
 * Parses section [defences] from the bytes of a settings file and logs what was wrong with it.
 * Parsing takes the content and the file's path and returns settings together with problems,
 * without reading a file or logging. Loading wraps it: it reads the file, parses, logs each
 * problem and hands back the settings alone. The path is needed in parsing only to place relative
 * list paths.
 */
#include "nodes/DefenceSettings.h"

#include <algorithm>
#include <optional>

#include "nodes/NodePool.h"
#include "platform/EventLog.h"
#include "platform/ProfileFile.h"
#include "platform/RegularFile.h"

namespace nodes {
namespace {

// Holds a view of the content and a reference to the problem list, so both must outlive it. Its
// const methods can still append problems through that reference.
class TSectionReader {
public:
    TSectionReader(std::string_view Content, std::vector<TSettingProblem>& Problems)
        : FContent(Content), FProblems(Problems) {}

    // No value means the key was not found, which stays distinct from a key with an empty text;
    // the incomplete-rule report below depends on that difference.
    std::optional<std::string> Text(const char* Key) const {
        return platform::findProfileValue(FContent, TDefenceSettings::Section, Key);
    }

    // 0 (off) when the key is missing, empty or 0; otherwise a whole number
    // from Min to Max. Out of range it is clamped, a negative number to 0;
    // anything else gives 0. Either way it says so.
    int Number(const char* Key, int Min, int Max) const {
        const std::optional<std::string> text = Text(Key);
        if (!text || text->empty()) {
            return 0;
        }
        const std::optional<int> value = platform::parseProfileInteger(*text);
        if (!value) {
            // The flag is true because a non-empty text was found in the file to get this far.
            FProblems.push_back({Key, true, *text, "0", "not-a-number"});
            return 0;
        }
        if (*value == 0) {
            return 0;
        }
        // For banwithin the top is 86400, so 100000 becomes 86400, while -3 becomes 0 and not Min.
        const int used = *value < 0 ? 0 : std::clamp(*value, Min, Max);
        if (used != *value) {
            FProblems.push_back({Key, true, *text, std::to_string(used), "clamped"});
        }
        return used;
    }

private:
    std::string_view FContent;
    std::vector<TSettingProblem>& FProblems;
};

std::string ListPath(const std::optional<std::string>& Text, const std::string& SettingsPath) {
    // The tests run in this order because front() needs a non-empty string. A missing key and an
    // empty one both end as an empty path, meaning no list.
    if (!Text || Text->empty() || Text->front() == '/') {
        return Text.value_or("");
    }
    const std::size_t slash = SettingsPath.rfind('/');
    return slash == std::string::npos ? *Text : SettingsPath.substr(0, slash + 1) + *Text;
}

}  // namespace

TDefenceSettingsRead ParseDefenceSettings(std::string_view Content,
                                          const std::string& SettingsPath) {
    TDefenceSettingsRead Read;
    TDefenceSettings& Settings = Read.Settings;
    // The reader writes into Read.Problems, so the ban check further down sees what Number has
    // already reported.
    const TSectionReader Section(Content, Read.Problems);

    Settings.PerAddress = Section.Number("peraddress", 0, TNodePool::MaxNodes);
    if (const auto Text = Section.Text("overlimittext"); Text && !Text->empty()) {
        Settings.OverLimitText = *Text;
    }
    Settings.BlockList = ListPath(Section.Text("blocklist"), SettingsPath);
    Settings.AllowList = ListPath(Section.Text("allowlist"), SettingsPath);

    // One connect is no pattern: the least that can ban is two.
    Settings.BanConnects = Section.Number("banconnects", 2, TDefenceSettings::MaxBanConnects);
    Settings.BanWithin = Section.Number("banwithin", 0, TDefenceSettings::MaxBanWithin);
    Settings.BanFor = Section.Number("banfor", 0, TDefenceSettings::MaxBanFor);
    const bool Some = Settings.BanConnects > 0 || Settings.BanWithin > 0 || Settings.BanFor > 0;
    // Example: banconnects "abc", banwithin 60 and no banfor. The first is already reported as
    // not-a-number, so only banfor is added as incomplete, and the ban is off.
    if (Some && !Settings.BansOn()) {
        // Half a ban rule is a mistake, not a choice: say which part is wanting,
        // unless its value has been reported already.
        for (const auto& [Key, Value] :
             {std::pair{"banconnects", Settings.BanConnects},
              std::pair{"banwithin", Settings.BanWithin}, std::pair{"banfor", Settings.BanFor}}) {
            // The list began empty in this call and holds this section's problems only, so the key
            // is enough to find one.
            const bool Reported =
                std::any_of(Read.Problems.begin(), Read.Problems.end(),
                            [&, Key = Key](const TSettingProblem& P) { return P.Key == Key; });
            if (Value == 0 && !Reported) {
                // Read again because the number alone cannot tell a written 0 from a missing key:
                // the first is reported with its text, the second as not in the file.
                const auto Text = Section.Text(Key);
                Read.Problems.push_back(
                    {Key, Text.has_value(), Text.value_or(""), "0", "incomplete"});
            }
        }
        Settings.BanConnects = Settings.BanWithin = Settings.BanFor = 0;
    }
    return Read;
}

TDefenceSettings LoadDefenceSettings(const std::string& SettingsPath) {
    const platform::RegularFileContent File = platform::readRegularFile(SettingsPath);
    // Any state but Read gives the defaults: no limit, no lists and no ban, with no line logged
    // here.
    if (File.state != platform::RegularFileContent::State::Read) {
        return {};
    }
    const TDefenceSettingsRead Read = ParseDefenceSettings(File.bytes, SettingsPath);
    for (const TSettingProblem& Problem : Read.Problems) {
        LogSettingProblem(Problem);
    }
    return Read.Settings;
}

void LogSettingProblem(const TSettingProblem& Problem) {
    platform::LogLine Line("setting");
    Line.word("section", TDefenceSettings::Section).word("key", Problem.Key);
    // The file field is left out for a missing key, so that the log tells it from a key with an
    // empty value.
    if (Problem.InFile) {
        Line.text("file", Problem.FileValue);
    }
    Line.word("used", Problem.Used).word("reason", Problem.Reason);
    platform::logError(Line);
}

}  // namespace nodes
