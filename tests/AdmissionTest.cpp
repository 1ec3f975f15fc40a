/*
 * These tests drive TAdmission the way a server would: Admit() judges a connect by the lists and
 * the ban count, while HoldOnline() takes a place for a caller who is online. They check the
 * verdicts together with the log lines, since the log is where an operator learns of refusals,
 * bans and list changes. Time comes from a clock that the tests move by hand. Tests that use lists
 * or the upkeep thread call Start() first; those of bans and holds alone do without it and call
 * Sweep() themselves where a ban has to end.
 */
#include "nodes/Admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>

#include "LogCapture.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using nodes::TAdmission;
using nodes::TDefenceSettings;
using TVerdict = TAdmission::TVerdict;
using testing_support::LogCapture;
using testing_support::TemporaryDirectory;
using testing_support::WriteBytes;

// A clock the test sets; the upkeep thread reads it too.
class TSetClock {
public:
    // The returned function keeps a pointer to this object, so the clock must outlive the
    // TAdmission given it. The fixture's member does, as each test's TAdmission is a local.
    TAdmission::TClock Clock() {
        return [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(FNowMs.load()));
        };
    }
    void Advance(std::chrono::milliseconds By) { FNowMs += By.count(); }

private:
    // Starts one hour in, so that looking back over a window of some seconds never goes below
    // zero.
    std::atomic<long long> FNowMs{3600 * 1000};
};

class AdmissionTest : public testing::Test {
protected:
    std::string Path(const char* Name) const { return (FDir.path() / Name).string(); }
    std::string Log() { return LogCapture::instance().since(FMark); }
    // The pattern is a regular expression, unlike the plain text that find() takes, so dots in an
    // address have to be escaped.
    std::string WaitForLog(const std::string& Pattern) {
        return LogCapture::instance().waitFor(FMark, Pattern);
    }

    TemporaryDirectory FDir;
    TSetClock FClock;
    std::size_t FMark = LogCapture::instance().mark();
};

// A null list and a list without entries are different cases: null leaves the setting alone, while
// an allow file holding just a comment is still a list and admits no one.
struct TVerdictCase {
    const char* Name;
    const char* Block;  // list file contents; nullptr: no such list
    const char* Allow;
    const char* Address;
    TVerdict Verdict;
    const char* Reason;  // in the refusal's log line; nullptr: none
};

class AdmissionVerdict : public AdmissionTest, public testing::WithParamInterface<TVerdictCase> {};

TEST_P(AdmissionVerdict, RefusesByTheListsAndLogsTheReason) {
    TDefenceSettings Settings;
    if (GetParam().Block != nullptr) {
        WriteBytes(Path("block"), GetParam().Block);
        Settings.BlockList = Path("block");
    }
    if (GetParam().Allow != nullptr) {
        WriteBytes(Path("allow"), GetParam().Allow);
        Settings.AllowList = Path("allow");
    }
    TAdmission Admission(Settings, FClock.Clock());
    Admission.Start();
    EXPECT_EQ(Admission.Admit(GetParam().Address, 4242), GetParam().Verdict);
    const std::string log = Log();
    const std::string address = GetParam().Address;
    // The log puts IPv6 addresses in brackets, so that the colon before the port cannot be
    // mistaken for part of the address.
    const std::string from = address.find(':') == std::string::npos ? address : "[" + address + "]";
    const std::string refused = "refused from=" + from + ":4242";
    // Without a reason no refusal may be logged at all, which covers the caller that is already
    // gone as well as those admitted.
    if (GetParam().Reason == nullptr) {
        EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(refused + " reason=" + GetParam().Reason + "\n"), std::string::npos)
            << log;
    }
}

// The cases pair each list with an address inside and one outside it, for both families. An IPv4
// /0 holds every IPv4 address yet no IPv6 one, so it must not block an IPv6 caller.
INSTANTIATE_TEST_SUITE_P(
    Lists, AdmissionVerdict,
    testing::Values(TVerdictCase{"Blocked", "192.0.2.0/24\n", nullptr, "192.0.2.9",
                                 TVerdict::Blocked, "blocked"},
                    TVerdictCase{"NotBlocked", "192.0.2.0/24\n", nullptr, "192.0.3.9",
                                 TVerdict::Admitted, nullptr},
                    TVerdictCase{"Allowed", nullptr, "192.0.2.0/24\n", "192.0.2.9",
                                 TVerdict::Admitted, nullptr},
                    TVerdictCase{"NotAllowed", nullptr, "192.0.2.0/24\n", "192.0.3.9",
                                 TVerdict::NotAllowed, "not-allowed"},
                    TVerdictCase{"BlockedThoughAllowed", "192.0.2.9\n", "192.0.2.0/24\n",
                                 "192.0.2.9", TVerdict::Blocked, "blocked"},
                    TVerdictCase{"AnEmptyAllowListAdmitsNoOne", nullptr, "# nobody yet\n",
                                 "127.0.0.1", TVerdict::NotAllowed, "not-allowed"},
                    TVerdictCase{"NoAddressIsGoneUnlogged", "0.0.0.0/0\n", nullptr, "",
                                 TVerdict::Gone, nullptr},
                    TVerdictCase{"Ipv6Blocked", "2001:db8::/32\n", nullptr, "2001:db8::9",
                                 TVerdict::Blocked, "blocked"},
                    TVerdictCase{"Ipv6NotBlockedByAnIpv4List", "0.0.0.0/0\n", nullptr,
                                 "2001:db8::9", TVerdict::Admitted, nullptr},
                    TVerdictCase{"Ipv6Allowed", nullptr, "2001:db8:1::/48\n", "2001:db8:1::5",
                                 TVerdict::Admitted, nullptr},
                    TVerdictCase{"Ipv6NotAllowed", nullptr, "192.0.2.0/24\n2001:db8:1::/48\n",
                                 "2001:db8:2::5", TVerdict::NotAllowed, "not-allowed"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// One subscriber usually holds a whole /64: the limit and the ban count its addresses together,
// and the log names the network counted beside the caller's own address.
TEST_F(AdmissionTest, Ipv6CallersAreCountedByTheirNetwork) {
    TDefenceSettings Settings;
    Settings.PerAddress = 2;
    Settings.BanConnects = 4;
    Settings.BanWithin = 10;
    Settings.BanFor = 60;
    TAdmission Admission(Settings, FClock.Clock());
    // The first four groups are equal, which puts both callers in one /64, and together they use
    // up its two places.
    auto First = Admission.HoldOnline("2001:db8:1:2::a", 1);
    auto Second = Admission.HoldOnline("2001:db8:1:2:ffff::b", 2);
    ASSERT_TRUE(First && Second);
    EXPECT_FALSE(Admission.HoldOnline("2001:db8:1:2::c", 3));
    EXPECT_TRUE(Admission.HoldOnline("2001:db8:1:3::c", 4));  // the next /64 is someone else
    EXPECT_NE(Log().find("refused from=[2001:db8:1:2::c]:3 reason=over-limit "
                         "network=2001:db8:1:2::/64\n"),
              std::string::npos)
        << Log();

    // Three connects pass and the fourth reaches BanConnects, so it is refused itself. The three
    // HoldOnline() calls made for this network above do not count: had they done so, the ban would
    // have come at the first connect here.
    for (const char* Address : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::3"}) {
        EXPECT_EQ(Admission.Admit(Address, 5), TVerdict::Admitted) << Address;
    }
    EXPECT_EQ(Admission.Admit("2001:db8:1:2::4", 6), TVerdict::Banned);
    // This address has not connected before; it is refused for what its network did.
    EXPECT_EQ(Admission.Admit("2001:db8:1:2:1234::9", 7), TVerdict::Banned);
    EXPECT_EQ(Admission.Admit("2001:db8:1:3::1", 8), TVerdict::Admitted);
    const std::string log = Log();
    EXPECT_NE(log.find("ban from=2001:db8:1:2::/64 connects=4 "), std::string::npos) << log;
    EXPECT_NE(log.find("refused from=[2001:db8:1:2:1234::9]:7 reason=banned "
                       "network=2001:db8:1:2::/64\n"),
              std::string::npos)
        << log;
    // Exactly BanFor seconds after the ban began, which is already enough for it to end.
    FClock.Advance(60s);
    Admission.Sweep();
    EXPECT_NE(Log().find("unban from=2001:db8:1:2::/64\n"), std::string::npos) << Log();
}

TEST_F(AdmissionTest, TheCountedIpv6NetworkFollowsTheSetting) {
    TDefenceSettings Settings;
    Settings.PerAddress = 1;
    // With 48 bits the first three groups decide: the second caller differs from the first in the
    // fourth group and shares its place, while the third differs in the third group and gets its
    // own.
    Settings.Ipv6Prefix = 48;
    TAdmission Admission(Settings, FClock.Clock());
    auto First = Admission.HoldOnline("2001:db8:1:2::a", 1);
    ASSERT_TRUE(First);
    EXPECT_FALSE(Admission.HoldOnline("2001:db8:1:ffff::a", 2));
    EXPECT_TRUE(Admission.HoldOnline("2001:db8:2::a", 3));
    // At 128 bits every address is a network of its own, so a neighbour in the same /64 no longer
    // uses up the single place.
    Settings.Ipv6Prefix = 128;
    TAdmission EachAddress(Settings, FClock.Clock());
    auto Own = EachAddress.HoldOnline("2001:db8:1:2::a", 1);
    ASSERT_TRUE(Own);
    EXPECT_TRUE(EachAddress.HoldOnline("2001:db8:1:2::b", 2));
}

TEST_F(AdmissionTest, ABanIsLoggedWhenItStartsAndWhenItEnds) {
    TDefenceSettings Settings;
    Settings.BanConnects = 3;
    Settings.BanWithin = 10;
    Settings.BanFor = 60;
    TAdmission Admission(Settings, FClock.Clock());
    // The three connects fall at seconds 0, 1 and 2, within the window of 10, and the third is
    // both the one that starts the ban and the first one refused.
    EXPECT_EQ(Admission.Admit("192.0.2.1", 1), TVerdict::Admitted);
    FClock.Advance(1s);
    EXPECT_EQ(Admission.Admit("192.0.2.1", 2), TVerdict::Admitted);
    FClock.Advance(1s);
    EXPECT_EQ(Admission.Admit("192.0.2.1", 3), TVerdict::Banned);
    EXPECT_EQ(Admission.Admit("192.0.2.1", 4), TVerdict::Banned);
    EXPECT_EQ(Admission.Admit("192.0.2.2", 5), TVerdict::Admitted);
    EXPECT_EQ(Admission.Bans(), 1u);
    std::string log = Log();
    // The end of the ban is a calendar time, which the test's clock does not set, so just its form
    // is matched. The order matters too: the ban is announced before the refusal it causes.
    EXPECT_TRUE(std::regex_search(
        log, std::regex("ban from=192\\.0\\.2\\.1 connects=3 seconds=10 "
                        "until=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                        "(.*\n)?.*refused from=192\\.0\\.2\\.1:3 reason=banned\n")))
        << log;
    EXPECT_EQ(log.find("unban"), std::string::npos);

    // The ban lasts 60 seconds, so a sweep after 59 must stay silent and the one a second later
    // must log the end.
    FClock.Advance(59s);
    Admission.Sweep();
    EXPECT_EQ(Log().find("unban"), std::string::npos);
    FClock.Advance(1s);
    Admission.Sweep();
    log = Log();
    EXPECT_NE(log.find("unban from=192.0.2.1\n"), std::string::npos) << log;
    // The earlier connects now lie 60 seconds or more back, outside the window of 10, so this one
    // begins a new count.
    EXPECT_EQ(Admission.Admit("192.0.2.1", 6), TVerdict::Admitted);
    EXPECT_EQ(Admission.Bans(), 0u);
}

// Nobody calls after the ban: its end is still logged, by the upkeep's sweep.
TEST_F(AdmissionTest, TheUpkeepEndsABanOnTimeWithoutACaller) {
    TDefenceSettings Settings;
    Settings.BanConnects = 2;
    Settings.BanWithin = 10;
    Settings.BanFor = 5;
    TAdmission Admission(Settings, FClock.Clock());
    Admission.Start();
    Admission.Admit("192.0.2.1", 1);
    // The ban has to be in place before the clock moves, or there would be no end to wait for.
    ASSERT_EQ(Admission.Admit("192.0.2.1", 2), TVerdict::Banned);
    FClock.Advance(5s);
    // No Sweep() is called here. The upkeep thread runs in real time and merely reads the test's
    // clock, so its line has to be waited for.
    const std::string log = WaitForLog("unban from=192\\.0\\.2\\.1\n");
    EXPECT_NE(log.find("unban from=192.0.2.1\n"), std::string::npos) << log;
    Admission.Stop();
}

TEST_F(AdmissionTest, AStormIsSummarisedPerAddressAndReason) {
    WriteBytes(Path("block"), "192.0.2.0/24\n");
    TDefenceSettings Settings;
    Settings.BlockList = Path("block");
    TAdmission Admission(Settings, FClock.Clock());
    Admission.Start();
    // A fresh mark after Start() keeps the lines about loading the list out of the text examined
    // below.
    const std::size_t Mark = LogCapture::instance().mark();
    // The two addresses take turns and the port changes each time, so repeats must be recognised
    // by address and reason, not by the whole line or by being consecutive.
    for (int i = 0; i < 500; ++i) {
        Admission.Admit("192.0.2.1", static_cast<std::uint16_t>(1000 + i));
        Admission.Admit("192.0.2.2", static_cast<std::uint16_t>(1000 + i));
    }
    const std::string log = LogCapture::instance().since(Mark);
    for (const char* Address : {"192.0.2.1", "192.0.2.2"}) {
        // One line written, the rest counted: nothing hides which address it was.
        const std::regex Refused(std::string("refused from=") + Address + ":\\d+ reason=blocked\n");
        const auto Lines = std::distance(std::sregex_iterator(log.begin(), log.end(), Refused),
                                         std::sregex_iterator());
        const std::string Summary =
            std::string("refused reason=blocked from=") + Address + " more=";
        ASSERT_NE(log.find(Summary), std::string::npos) << log;
        // The number is read from right behind "more=", and stol stops at the first character that
        // is not a digit.
        const long More = std::stol(log.substr(log.find(Summary) + Summary.size()));
        // Lines written and refusals summarised must add up to the 500 made, for instance 1 and
        // 499, so none is lost or counted twice. Just the first summary is read, so it has to
        // account for the whole remainder.
        EXPECT_EQ(Lines + More, 500) << log;
        EXPECT_LT(Lines, 10) << log;
    }
}

TEST_F(AdmissionTest, OnlineHoldsLimitEachAddressAndGoBack) {
    TDefenceSettings Settings;
    Settings.PerAddress = 2;
    Settings.OverLimitText = "Only two calls at once, please";
    TAdmission Admission(Settings, FClock.Clock());
    auto First = Admission.HoldOnline("192.0.2.1", 1);
    auto Second = Admission.HoldOnline("192.0.2.1", 2);
    ASSERT_TRUE(First && Second);
    EXPECT_FALSE(Admission.HoldOnline("192.0.2.1", 3));
    EXPECT_TRUE(Admission.HoldOnline("192.0.2.2", 4));
    EXPECT_EQ(Admission.OverLimitText(), "Only two calls at once, please");
    const std::string log = Log();
    EXPECT_NE(log.find("refused from=192.0.2.1:3 reason=over-limit\n"), std::string::npos) << log;
    // Ending one of the two holds frees its place, which the next caller from the same address can
    // then take.
    First.reset();
    EXPECT_TRUE(Admission.HoldOnline("192.0.2.1", 5));
    // Accept admits them all: the limit is for callers online, not for connects.
    EXPECT_EQ(Admission.Admit("192.0.2.1", 6), TVerdict::Admitted);
}

TEST_F(AdmissionTest, WithoutALimitEveryHoldIsGiven) {
    // With no limit set the result is still a hold, so a caller can read an empty result as a
    // refusal whatever the settings.
    TAdmission Admission(TDefenceSettings{}, FClock.Clock());
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(Admission.HoldOnline("192.0.2.1", 1));
    }
}

TEST_F(AdmissionTest, AListReplacedByRenameIsReadAgainWithoutARestart) {
    WriteBytes(Path("block"), "192.0.2.1\n");
    TDefenceSettings Settings;
    Settings.BlockList = Path("block");
    TAdmission Admission(Settings, FClock.Clock());
    Admission.Start();
    ASSERT_EQ(Admission.Admit("192.0.2.1", 1), TVerdict::Blocked);
    // The new list is written in full under another name in the same directory and then renamed
    // over the old one, so a reader finds the old list or the new, never half of one.
    WriteBytes(Path(".block.new"), "192.0.2.2\n192.0.2.3\n");
    std::filesystem::rename(Path(".block.new"), Path("block"));
    // The first load logged one entry, so waiting for two cannot be satisfied by that earlier
    // line.
    const std::string log = WaitForLog("list-loaded path=\"[^\"]*\" entries=2 bad=0\n");
    // Stops the test here on failure, because the verdicts below mean nothing until the new list
    // is in force.
    ASSERT_NE(log.find("entries=2"), std::string::npos) << log;
    EXPECT_EQ(Admission.Admit("192.0.2.1", 2), TVerdict::Admitted);
    EXPECT_EQ(Admission.Admit("192.0.2.3", 3), TVerdict::Blocked);
    Admission.Stop();
}

TEST_F(AdmissionTest, AnAllowListThatAppearsLaterLetsItsCallersIn) {
    TDefenceSettings Settings;
    // The directory exists although the file does not, so the file can be noticed when it appears.
    // Until then the missing allow list admits no one.
    Settings.AllowList = Path("allow");
    TAdmission Admission(Settings, FClock.Clock());
    Admission.Start();
    EXPECT_EQ(Admission.Admit("127.0.0.1", 1), TVerdict::NotAllowed);
    WriteBytes(Path("allow"), "127.0.0.0/8\n");
    // The list is read in the background after the write, so the verdict has to wait for the line
    // that says it was loaded.
    WaitForLog("list-loaded path=\"[^\"]*allow\" entries=1");
    EXPECT_EQ(Admission.Admit("127.0.0.1", 2), TVerdict::Admitted);
}

TEST_F(AdmissionTest, AListInADirectoryThatIsMissingIsReadOnceAndSaidSo) {
    TDefenceSettings Settings;
    // Here the directory itself is absent, which brings two separate log lines: one that the list
    // could not be read and one that it cannot be watched for changes.
    Settings.BlockList = Path("none/block");
    TAdmission Admission(Settings, FClock.Clock());
    Admission.Start();
    const std::string log = Log();
    EXPECT_NE(
        log.find("list-unreadable path=\"" + Path("none/block") + "\" error=\"no such file\""),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("list-not-watched path=\"" + Path("none/block") +
                       "\" error=\"No such file or directory\""),
              std::string::npos)
        << log;
    // A block list that could not be read blocks no one, so the caller still gets in.
    EXPECT_EQ(Admission.Admit("127.0.0.1", 1), TVerdict::Admitted);
}

}  // namespace
