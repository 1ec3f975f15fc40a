// The settings loader on real files: the state it finds, the values a start
// uses and the problems it reports, for [config], [log] and a section of a
// later feature read through the same reader.
#include "nodes/SettingsFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include "nodes/ConfigSection.h"
#include "nodes/LogSection.h"
#include "platform/ProfileFile.h"

namespace {

using nodes::TConfigSettings;
using nodes::TSettingsFile;
using nodes::TSettingsFileState;
using testing_support::TemporaryDirectory;
using testing_support::WriteBytes;

// Turns the problems into their printed lines in the order they were reported, so a comparison
// checks wording, number and order at once.
std::vector<std::string> ProblemLines(const std::vector<nodes::TSettingProblem>& problems) {
    std::vector<std::string> lines;
    for (const auto& problem : problems) {
        lines.emplace_back(nodes::SettingProblemLine(problem).str());
    }
    return lines;
}

// One thing to put at the settings path, with the state the loader should find and whether a save
// may replace it.
struct FileCase {
    const char* Name;
    // Makes what stands at the settings path.
    std::function<void(const std::string& path)> Make;
    TSettingsFileState State;
    // True for an absent file and for one read without a [config] section; false where the content
    // could not be taken in, so that a save does not overwrite it.
    bool MayBeRewritten;
};

class SettingsFileState : public testing::TestWithParam<FileCase> {};

// Whatever stands there, a start goes on with the defaults, and only a file it
// could read (or none) is written at the close.
TEST_P(SettingsFileState, GivesDefaultsUnlessItCanBeRead) {
    // The path lies inside a new directory, so the Missing case has nothing to do: its maker is
    // empty.
    TemporaryDirectory dir;
    const std::string path = (dir.path() / "VornTelSrv.INI").string();
    GetParam().Make(path);
    const TSettingsFile file = TSettingsFile::Load(path);
    EXPECT_EQ(file.State(), GetParam().State);
    EXPECT_EQ(file.MayBeRewritten(), GetParam().MayBeRewritten);
    std::vector<nodes::TSettingProblem> problems;
    // Reading the section must work in whatever state the file is. A file that could not be read
    // adds nothing to problems; the state line below reports it instead.
    const TConfigSettings config = nodes::ReadConfigSection(file, problems);
    // In the NoConfigSection case the file does hold port=2323, but under [other], so 23 also
    // shows that keys of other sections are not picked up.
    EXPECT_EQ(config.Port, 23);
    EXPECT_EQ(config.MaxConn, 255);
    // An index into the window's list, where 1 is Minimized.
    EXPECT_EQ(config.VisibilityIndex, 1);
    EXPECT_EQ(config.WorkingDir, "");
    EXPECT_EQ(config.CommandLine, "");
    EXPECT_TRUE(problems.empty());
    // These states print no error part; compare the unreadable case further down, which adds one.
    EXPECT_EQ(file.StateLine().str(), "settings-file path=\"" + path + "\" state=" +
                                          nodes::SettingsFileStateWord(GetParam().State));
}

// A FIFO, a directory and a link to a device share the state NotRegular. The makers run before the
// load, and the names become part of the test names, so they must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsFileState,
    testing::Values(
        FileCase{"Missing", [](const std::string&) {}, TSettingsFileState::Missing, true},
        FileCase{"NoConfigSection",
                 [](const std::string& path) { WriteBytes(path, "[other]\r\nport=2323\r\n"); },
                 TSettingsFileState::NoConfigSection, true},
        FileCase{"Fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); },
                 TSettingsFileState::NotRegular, false},
        FileCase{"LinkToDevZero",
                 [](const std::string& path) { ::symlink("/dev/zero", path.c_str()); },
                 TSettingsFileState::NotRegular, false},
        FileCase{"Directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
                 TSettingsFileState::NotRegular, false},
        FileCase{"TooLarge",
                 [](const std::string& path) {
                     // The two lines before the padding take 10 + 11 = 21 bytes, so the file is 21
                     // bytes over the limit. Its valid port=2323 must not be used: the expected
                     // port is still 23.
                     WriteBytes(path, "[config]\r\nport=2323\r\n" +
                                          std::string(platform::MaxProfileFileBytes, ';'));
                 },
                 TSettingsFileState::TooLarge, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SettingsFile, UnreadableFileSaysWhy) {
    TemporaryDirectory dir;
    const std::string path = (dir.path() / "VornTelSrv.INI").string();
    // A link to itself makes the open fail for root too, which taking away the read permission
    // would not do.
    ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);  // a loop of links
    const TSettingsFile file = TSettingsFile::Load(path);
    // The path exists as a link but cannot be resolved, which must not pass for Missing: a missing
    // file may be written at the close, this one may not.
    EXPECT_EQ(file.State(), TSettingsFileState::Unreadable);
    EXPECT_FALSE(file.MayBeRewritten());
    EXPECT_EQ(file.StateLine().str(), "settings-file path=\"" + path +
                                          "\" state=unreadable error=\"Too many levels of "
                                          "symbolic links\"");
}

// Content for the [config] section, with the settings and the problem lines it should lead to.
struct ConfigCase {
    const char* Name;
    // A std::string and not a C string, because one case holds NUL bytes, at which a const char*
    // would end.
    std::string Content;
    TConfigSettings Expected;
    // Whole lines in the order they are reported; an empty list means that the content must raise
    // no problem.
    std::vector<std::string> Problems;
};

// Builds the expected settings. The two texts default to empty, so a case about numbers can leave
// them out.
TConfigSettings Config(int port, int maxconn, int visibility, std::string workingdir = "",
                       std::string commandline = "") {
    // Filled by position, so the order here has to match the members: port, connection limit,
    // visibility index, directory, command line.
    return {port, maxconn, visibility, std::move(workingdir), std::move(commandline)};
}

class ConfigSectionValues : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigSectionValues, AreUsedAsTheWindowWouldTakeThem) {
    // The content is handed over directly, so a case needs no file on disk.
    const TSettingsFile file = TSettingsFile::FromContent("/x/VornTelSrv.INI", GetParam().Content);
    std::vector<nodes::TSettingProblem> problems;
    const TConfigSettings config = nodes::ReadConfigSection(file, problems);
    const TConfigSettings& expected = GetParam().Expected;
    EXPECT_EQ(config.Port, expected.Port);
    EXPECT_EQ(config.MaxConn, expected.MaxConn);
    EXPECT_EQ(config.VisibilityIndex, expected.VisibilityIndex);
    EXPECT_EQ(config.WorkingDir, expected.WorkingDir);
    EXPECT_EQ(config.CommandLine, expected.CommandLine);
    // Checked along with the values, since a replaced value that goes unreported would otherwise
    // pass.
    EXPECT_EQ(ProblemLines(problems), GetParam().Problems);
}

// Spells out the line expected for a [config] key: port, 0, 1 and clamped give setting
// section=config key=port file="0" used=1 reason=clamped. The file argument goes in as it is, so a
// case has to write it already escaped, a NUL byte as \x00 for example.
std::string Problem(const char* key, const std::string& file, const char* used,
                    const char* reason) {
    return std::string("setting section=config key=") + key + " file=\"" + file +
           "\" used=" + used + " reason=" + reason;
}

// The key's default stands in for a value that is no number: the line says so.
std::string DefaultUsed(const char* key, const std::string& file, const char* used) {
    // For port, 23a and 23 the line ends in used=23 reason=not-a-number note="the default".
    return Problem(key, file, used, "not-a-number") + " note=\"the default\"";
}

// A number outside its range moves to the nearer limit: port 0 becomes 1, maxconn 5000 becomes
// 1024. Visibility is different: 5 becomes -1, no selection, and a stored -1 is reported too
// although the value used is the same. Text that is no number gives the default. The 63 in the NUL
// case is the full length, 10 + 22 + 31 bytes; without it the string would end at the first NUL,
// so it must follow any change to that text.
INSTANTIATE_TEST_SUITE_P(
    Settings, ConfigSectionValues,
    testing::Values(
        ConfigCase{"AllFive",
                   "[config]\r\nport=2323\r\nmaxconn=10\r\nvisibility=2\r\n"
                   "workingdir=/srv/bbs\r\ncommandline=door %N %H\r\n",
                   Config(2323, 10, 2, "/srv/bbs", "door %N %H"),
                   {}},
        ConfigCase{"MissingKeysAreNoProblem", "[config]\r\n", Config(23, 255, 1), {}},
        ConfigCase{"AfterByteOrderMark",
                   "\xEF\xBB\xBF[config]\r\nport=2323\r\n",
                   Config(2323, 255, 1),
                   {}},
        ConfigCase{"PortZero",
                   "[config]\r\nport=0\r\n",
                   Config(1, 255, 1),
                   {Problem("port", "0", "1", "clamped")}},
        ConfigCase{"PortAboveRange",
                   "[config]\r\nport=99999999999\r\n",
                   Config(65535, 255, 1),
                   {Problem("port", "99999999999", "65535", "clamped")}},
        ConfigCase{"PortNoNumber",
                   "[config]\r\nport=23a\r\n",
                   Config(23, 255, 1),
                   {DefaultUsed("port", "23a", "23")}},
        ConfigCase{"PortEmpty",
                   "[config]\r\nport=\r\n",
                   Config(23, 255, 1),
                   {DefaultUsed("port", "", "23")}},
        ConfigCase{"MaxConnAboveRange",
                   "[config]\r\nmaxconn=5000\r\n",
                   Config(23, 1024, 1),
                   {Problem("maxconn", "5000", "1024", "clamped")}},
        ConfigCase{"MaxConnNegative",
                   "[config]\r\nmaxconn=-5\r\n",
                   Config(23, 1, 1),
                   {Problem("maxconn", "-5", "1", "clamped")}},
        ConfigCase{"VisibilityOutside",
                   "[config]\r\nvisibility=5\r\n",
                   Config(23, 255, -1),
                   {Problem("visibility", "5", "-1", "bad-value")}},
        ConfigCase{"VisibilityNone",
                   "[config]\r\nvisibility=-1\r\n",
                   Config(23, 255, -1),
                   {Problem("visibility", "-1", "-1", "bad-value")}},
        ConfigCase{"VisibilityNoNumber",
                   "[config]\r\nvisibility=Hidden\r\n",
                   Config(23, 255, 1),
                   {DefaultUsed("visibility", "Hidden", "1")}},
        ConfigCase{"TextsAsBytes",
                   "[config]\r\nworkingdir=/tmp/caf\xE9\r\ncommandline=door '\xFF\xFE' %N\r\n",
                   Config(23, 255, 1, "/tmp/caf\xE9", "door '\xFF\xFE' %N"),
                   {}},
        // Kept as the file holds them, so that the close writes them back.
        ConfigCase{
            "NulBytesInTexts",
            std::string("[config]\r\nworkingdir=/srv/b\0bs\r\n"
                        "commandline=/srv/bbs/ec\0ho %N\r\n",
                        63),
            Config(23, 255, 1, std::string("/srv/b\0bs", 9), std::string("/srv/bbs/ec\0ho %N", 17)),
            {Problem("workingdir", "/srv/b\\x00bs", "none", "bad-value") +
                 " note=\"a NUL byte: no BBS starts, every caller is let go\"",
             Problem("commandline", "/srv/bbs/ec\\x00ho %N", "none", "bad-value") +
                 " note=\"a NUL byte: no BBS starts, every caller is let go\""}},
        // A problem line quotes what the file holds, so no value can forge a line.
        ConfigCase{"ProblemQuotesTheFile",
                   "[config]\r\nport=1\x1b[2J \"x\"\r\n",
                   Config(23, 255, 1),
                   {DefaultUsed("port", "1\\x1b[2J \\\"x\\\"", "23")}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Content for the [log] section, with the level and the problem lines it should lead to.
struct LogCase {
    const char* Name;
    const char* Content;
    platform::LogLevel Level;
    std::vector<std::string> Problems;
};

class LogSectionLevel : public testing::TestWithParam<LogCase> {};

// Level All stands in for an absent section as well as for a bad value; only the problem lines
// tell the two apart.
TEST_P(LogSectionLevel, IsAllUnlessTheFileSaysOtherwise) {
    const TSettingsFile file = TSettingsFile::FromContent("/x/VornTelSrv.INI", GetParam().Content);
    std::vector<nodes::TSettingProblem> problems;
    EXPECT_EQ(nodes::ReadLogSection(file, problems).Level, GetParam().Level);
    EXPECT_EQ(ProblemLines(problems), GetParam().Problems);
}

// OffInCapitals shows that section, key and value match in either case. An empty level counts as a
// bad value and is reported, while an absent section is not.
INSTANTIATE_TEST_SUITE_P(
    Settings, LogSectionLevel,
    testing::Values(LogCase{"NoSection", "[config]\r\n", platform::LogLevel::All, {}},
                    LogCase{"Errors", "[log]\r\nlevel=errors\r\n", platform::LogLevel::Errors, {}},
                    LogCase{"OffInCapitals", "[LOG]\r\nLevel=OFF\r\n", platform::LogLevel::Off, {}},
                    LogCase{
                        "Unknown",
                        "[log]\r\nlevel=loud\r\n",
                        platform::LogLevel::All,
                        {"setting section=log key=level file=\"loud\" used=all reason=bad-value "
                         "note=\"the default\""}},
                    LogCase{"Empty",
                            "[log]\r\nlevel=\r\n",
                            platform::LogLevel::All,
                            {"setting section=log key=level file=\"\" used=all reason=bad-value "
                             "note=\"the default\""}}),
    [](const auto& info) { return std::string(info.param.Name); });

// The reader that a later feature's section uses: each key with its default,
// a bad value reported with the key, what the file holds and what is used.
TEST(SettingsSection, ReadsAnotherSectionsKeysWithDefaultsAndProblems) {
    // Both sections have a port, so a lookup in the wrong one would give 23 below.
    const TSettingsFile file = TSettingsFile::FromContent(
        "/x/VornTelSrv.INI",
        "[config]\r\nport=23\r\n[web]\r\nenabled=Yes\r\nport=80000\r\nmode=fast\r\n"
        "title= My BBS \r\nbanner=off\r\nlimit=ten\r\n");
    std::vector<nodes::TSettingProblem> problems;
    // Bad values found by the calls below are added to problems, even though web itself is const,
    // so the list has to outlive it.
    const nodes::TSettingsSection web(file, "web", problems);
    // The defaults of the first two switches are the opposite of what the file says, so a reader
    // that returned its default would fail here. The third key is absent and does take its
    // default.
    EXPECT_TRUE(web.Switch("enabled", false));
    EXPECT_FALSE(web.Switch("banner", true));
    EXPECT_TRUE(web.Switch("missing", true));
    // Takes the default, then the lowest and highest value. 80000 is a number, so it is cut to
    // 65535 and does not fall back to 8080.
    EXPECT_EQ(web.Integer("port", 8080, 1, 65535), 65535);
    EXPECT_EQ(web.Integer("limit", 5, 1, 100), 5);
    // The result is an index into the list, counted from 0. The file's fast is not in it, so the
    // default index 1 applies, and the problem line names that entry, normal.
    EXPECT_EQ(web.Choice("mode", {"slow", "normal"}, 1), 1u);
    // The spaces around the value in the file are not part of it.
    EXPECT_EQ(web.Text("title"), "My BBS");
    EXPECT_EQ(web.Text("absent", "default"), "default");
    // The lines follow the order of the calls, not of the file, where mode stands before limit.
    // The absent keys add none.
    EXPECT_EQ(ProblemLines(problems),
              (std::vector<std::string>{
                  "setting section=web key=port file=\"80000\" used=65535 reason=clamped",
                  "setting section=web key=limit file=\"ten\" used=5 reason=not-a-number "
                  "note=\"the default\"",
                  "setting section=web key=mode file=\"fast\" used=normal reason=bad-value "
                  "note=\"the default\""}));
}

}  // namespace
