/*
 * Feeds settings text held in memory to the reader of the [defences] section and compares the
 * values and the problems that come back with a table of cases. The expected values start from a
 * default TDefenceSettings, changed by small helpers, so a field that a case leaves alone is
 * compared with its default. A second group runs the check of the same section over list files
 * written to a temporary directory, then looks at the problem count and at lines of the report.
 */
#include "nodes/DefenceSection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "nodes/SettingsCheck.h"

namespace {

using nodes::TDefenceSettings;

// One settings file and what reading it must give. An empty Expected stands for the defaults,
// which is a section with everything off.
struct TSettingsCase {
    const char* Name;
    std::string Content;
    TDefenceSettings Expected;
    std::vector<std::string> Problems;  // "key file=value used=U reason=R"
};

// Builds an expected value from a per-address limit and the three parts of a ban rule. With(0,
// 100, 10, 60) has no limit but a whole rule, while With(3) has a limit and no rule.
TDefenceSettings With(int PerAddress, int Connects = 0, int Within = 0, int For = 0) {
    TDefenceSettings Settings;
    Settings.PerAddress = PerAddress;
    Settings.BanConnects = Connects;
    Settings.BanWithin = Within;
    Settings.BanFor = For;
    return Settings;
}

// Builds an expected value from the two list paths. "BUSY" is the text that the reader must give
// when the section names none: the case of the relative list paths sets no overlimittext and is
// compared with it.
TDefenceSettings Lists(std::string Block, std::string Allow, std::string Text = "BUSY") {
    TDefenceSettings Settings;
    Settings.BlockList = std::move(Block);
    Settings.AllowList = std::move(Allow);
    Settings.OverLimitText = std::move(Text);
    return Settings;
}

class DefenceSectionRead : public testing::TestWithParam<TSettingsCase> {};

TEST_P(DefenceSectionRead, GivesTheValuesOrOffAndSaysWhy) {
    // The path gives relative list names their base: block.list is expected back as
    // /srv/bbs/block.list. The text comes from the case, not from that path.
    const auto File =
        nodes::TSettingsFile::FromContent("/srv/bbs/VornTelSrv.INI", GetParam().Content);
    std::vector<nodes::TSettingProblem> Found;
    const TDefenceSettings Got = nodes::ReadDefenceSection(File, Found);
    const TDefenceSettings& Want = GetParam().Expected;
    // The fields are compared one by one, so a failure shows which one differs. A field added to
    // TDefenceSettings needs a line here, or the table says nothing about it.
    EXPECT_EQ(Got.PerAddress, Want.PerAddress);
    EXPECT_EQ(Got.OverLimitText, Want.OverLimitText);
    EXPECT_EQ(Got.BlockList, Want.BlockList);
    EXPECT_EQ(Got.AllowList, Want.AllowList);
    EXPECT_EQ(Got.BanConnects, Want.BanConnects);
    EXPECT_EQ(Got.BanWithin, Want.BanWithin);
    EXPECT_EQ(Got.BanFor, Want.BanFor);
    EXPECT_EQ(Got.Ipv6Prefix, Want.Ipv6Prefix);
    // Flattened to strings, the problems are compared in one step for number, order and wording.
    // The section is checked apart because the strings leave it out.
    std::vector<std::string> Problems;
    for (const auto& P : Found) {
        EXPECT_EQ(P.Section, "defences");
        Problems.push_back(P.Key + " file=" + P.FileValue + " used=" + P.Used +
                           " reason=" + P.Reason);
    }
    EXPECT_EQ(Problems, GetParam().Problems);
}

// A value out of range is clamped and reported: peraddress 5000 becomes 1024 and banconnects 1
// becomes 2, while a plain 0 means off and is no problem. A ban rule needs its three parts. With
// banconnects=10, banfor=0 and no banwithin, the whole rule goes to 0 and the two lacking parts
// are reported as incomplete. With banwithin=ten the rule goes to 0 as well, but the only report
// is not-a-number, so one mistake isn't told twice.
INSTANTIATE_TEST_SUITE_P(
    Sections, DefenceSectionRead,
    testing::Values(
        TSettingsCase{"NoSectionIsAllOff", "[config]\r\nport=23\r\n", {}, {}},
        TSettingsCase{"KeysOfAnotherSectionDoNotCount",
                      "[config]\r\nperaddress=2\r\nbanconnects=3\r\n[defences]\r\n",
                      {},
                      {}},
        TSettingsCase{"EveryKey",
                      "[defences]\r\nperaddress=2\r\noverlimittext=Too many calls from you\r\n"
                      "blocklist=block.list\r\nallowlist=/etc/vorntelsrv/allow.list\r\n"
                      "banconnects=10\r\nbanwithin=10\r\nbanfor=60\r\n",
                      [] {
                          // A lambda called on the spot, since Lists sets no numbers and With sets
                          // no paths.
                          auto S = Lists("/srv/bbs/block.list", "/etc/vorntelsrv/allow.list",
                                         "Too many calls from you");
                          S.PerAddress = 2;
                          S.BanConnects = 10;
                          S.BanWithin = 10;
                          S.BanFor = 60;
                          return S;
                      }(),
                      {}},
        TSettingsCase{
            "NamesInAnyCaseAndBlanksAroundValues", "[Defences]\nPerAddress = 3 \n", With(3), {}},
        TSettingsCase{"RelativeListPathsFromTheSettingsDirectory",
                      "[defences]\nblocklist=lists/block\nallowlist=../allow\n",
                      Lists("/srv/bbs/lists/block", "/srv/bbs/../allow"),
                      {}},
        TSettingsCase{"EmptyValuesAreOff",
                      "[defences]\nperaddress=\noverlimittext=\nblocklist=\nbanconnects=\n",
                      {},
                      {}},
        TSettingsCase{"ZeroIsOff",
                      "[defences]\nperaddress=0\nbanconnects=0\nbanwithin=0\nbanfor=0\n",
                      {},
                      {}},
        TSettingsCase{"NotANumber",
                      "[defences]\nperaddress=two\nbanfor=60s\n",
                      {},
                      {"peraddress file=two used=0 reason=not-a-number",
                       "banfor file=60s used=0 reason=not-a-number"}},
        TSettingsCase{"ClampedToTheirRanges",
                      "[defences]\nperaddress=5000\nbanconnects=1\nbanwithin=999999\n"
                      "banfor=99999999\n",
                      With(1024, 2, 86400, 2592000),
                      {"peraddress file=5000 used=1024 reason=clamped",
                       "banconnects file=1 used=2 reason=clamped",
                       "banwithin file=999999 used=86400 reason=clamped",
                       "banfor file=99999999 used=2592000 reason=clamped"}},
        TSettingsCase{"NegativeIsOff",
                      "[defences]\nperaddress=-1\n",
                      {},
                      {"peraddress file=-1 used=0 reason=clamped"}},
        TSettingsCase{"TooManyConnectsClampToTheMost",
                      "[defences]\nbanconnects=500\nbanwithin=10\nbanfor=60\n",
                      With(0, 100, 10, 60),
                      {"banconnects file=500 used=100 reason=clamped"}},
        TSettingsCase{
            "HalfABanRuleIsNoBan",
            "[defences]\nbanconnects=10\nbanfor=0\n",
            {},
            {"banwithin file= used=0 reason=incomplete", "banfor file=0 used=0 reason=incomplete"}},
        TSettingsCase{"ABadPartOfABanRuleIsSaidOnce",
                      "[defences]\nbanconnects=10\nbanwithin=ten\nbanfor=60\n",
                      {},
                      {"banwithin file=ten used=0 reason=not-a-number"}},
        TSettingsCase{"Ipv6PrefixOfTheSysop",
                      "[defences]\nipv6prefix=48\n",
                      [] {
                          // Neither helper takes the prefix, so it is set by hand. Its default is
                          // 64, as the case with a garbled prefix shows.
                          TDefenceSettings S;
                          S.Ipv6Prefix = 48;
                          return S;
                      }(),
                      {}},
        TSettingsCase{"Ipv6PrefixClampedOrTheDefault",
                      "[defences]\nipv6prefix=8\n",
                      [] {
                          TDefenceSettings S;
                          // A number below the range goes to the nearest end, 16, and not back to
                          // the default.
                          S.Ipv6Prefix = 16;
                          return S;
                      }(),
                      {"ipv6prefix file=8 used=16 reason=clamped"}},
        TSettingsCase{"Ipv6PrefixNotANumber",
                      "[defences]\nipv6prefix=/64\n",
                      {},
                      {"ipv6prefix file=/64 used=64 reason=not-a-number"}},
        TSettingsCase{"AForgedLineInAValueIsOnlyAValue",
                      "[defences]\nbanfor=refused from=6.6.6.6:1 reason=banned\n",
                      {},
                      {"banfor file=refused from=6.6.6.6:1 reason=banned used=0 "
                       "reason=not-a-number"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// One defence is enough, and an allow list by itself counts as one. A ban rule counts when it is
// whole: 2, 1, 1 is on, but 2, 1, 0 bans for no time and is off.
TEST(DefenceSettings, OnWithAnyOneDefence) {
    EXPECT_FALSE(TDefenceSettings().On());
    EXPECT_TRUE(With(1).On());
    EXPECT_TRUE(Lists("/b", "").On());
    EXPECT_TRUE(Lists("", "/a").On());
    EXPECT_TRUE(With(0, 2, 1, 1).On());
    EXPECT_FALSE(With(0, 2, 1, 0).On());
}

// With no directory in the settings file's name there is nothing to put before the list, so
// "block" must not turn into "/block".
TEST(DefenceSettings, ABareSettingsFileNameKeepsListPathsAsTheyAre) {
    std::vector<nodes::TSettingProblem> Problems;
    const auto Got = nodes::ReadDefenceSection(
        nodes::TSettingsFile::FromContent("VornTelSrv.INI", "[defences]\nblocklist=block\n"),
        Problems);
    EXPECT_EQ(Got.BlockList, "block");
}

// --check reads each list as a start would: one that cannot be read, or that
// holds a bad line, fails the check; a good one is said with its entries.
class DefenceSectionCheck : public testing::Test {
protected:
    // Returns the number of problems and puts the report into Out. The section follows a [config]
    // part, so an empty one gives a file without [defences]. The settings path lies in FDir, which
    // makes relative list names resolve there.
    int Check(const std::string& Section, std::string& Out) {
        const auto File = nodes::TSettingsFile::FromContent(
            (FDir.path() / "VornTelSrv.INI").string(), "[config]\nport=2323\n" + Section);
        std::ostringstream Lines;
        nodes::TCheckReport Report(Lines);
        nodes::CheckDefenceSection(File, Report);
        Out = Lines.str();
        return Report.ProblemCount();
    }
    // The full path of a list, as the report is expected to print it for a name given relative to
    // the settings file.
    std::string Path(const char* Name) const { return (FDir.path() / Name).string(); }

    testing_support::TemporaryDirectory FDir;
};

TEST_F(DefenceSectionCheck, SaysTheValuesAndAGoodList) {
    // Three lines but two entries: the comment line counts neither as an entry nor as bad.
    testing_support::WriteBytes(Path("block.list"), "# ok\n192.0.2.0/24\n198.51.100.7\n");
    std::string Out;
    EXPECT_EQ(Check("[defences]\nperaddress=2\nblocklist=block.list\n", Out), 0) << Out;
    // Each text ends with its line feed, so used=2 can't be satisfied by used=20. The plain
    // literals are wrapped in std::string because a braced list in a range-for needs elements of
    // one type.
    for (const std::string& Line :
         {std::string("value section=defences key=peraddress used=2\n"),
          "value section=defences key=blocklist used=\"" + Path("block.list") + "\"\n",
          std::string("value section=defences key=allowlist used=\"\"\n"),
          std::string("value section=defences key=banconnects used=0\n"),
          "list-loaded path=\"" + Path("block.list") + "\" entries=2 bad=0 key=blocklist\n"}) {
        EXPECT_NE(Out.find(Line), std::string::npos) << Line << Out;
    }
}

TEST_F(DefenceSectionCheck, ABadLineOrAnUnreadableListIsAProblem) {
    // The second line is refused for the leading zero in 010. With the missing allow list and the
    // garbled banfor that makes three problems.
    testing_support::WriteBytes(Path("block.list"), "192.0.2.0/24\n010.0.0.1\n");
    std::string Out;
    EXPECT_EQ(Check("[defences]\nblocklist=block.list\nallowlist=missing.list\nbanfor=x\n", Out), 3)
        << Out;
    for (const std::string& Line :
         {"problem list-bad-line path=\"" + Path("block.list") + "\" line=2 text=\"010.0.0.1\"\n",
          "problem list-unreadable path=\"" + Path("missing.list") + "\" error=\"no such file\"\n",
          std::string("problem setting section=defences key=banfor file=\"x\" used=0 "
                      "reason=not-a-number note=\"the default\"\n")}) {
        EXPECT_NE(Out.find(Line), std::string::npos) << Line << Out;
    }
}

TEST_F(DefenceSectionCheck, BeyondTheFirstBadLinesTheRestAreCounted) {
    std::string Garbage;
    // Of 250 bad lines the first 100 are reported singly and the other 150 by one closing line,
    // which counts as a problem itself: 100 + 1 = 101.
    for (int i = 0; i < 250; ++i) {
        Garbage += "nonsense\n";
    }
    testing_support::WriteBytes(Path("block.list"), Garbage);
    std::string Out;
    EXPECT_EQ(Check("[defences]\nblocklist=block.list\n", Out), 101) << Out;
    EXPECT_NE(Out.find("problem list-bad-line path=\"" + Path("block.list") + "\" more=150\n"),
              std::string::npos)
        << Out;
}

TEST_F(DefenceSectionCheck, WithoutTheSectionEverythingIsOffAndFine) {
    std::string Out;
    EXPECT_EQ(Check("", Out), 0) << Out;
    // Compared whole, not searched: without the section there must be no value lines beside this
    // one.
    EXPECT_EQ(Out, "defences state=off\n");
}

}  // namespace
