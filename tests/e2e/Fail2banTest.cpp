// The shipped fail2ban filter, run by Debian's own fail2ban-regex over lines
// that the built program wrote: refusals match with their addresses, and an
// address forged into a value never does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "e2e/Commands.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";
const std::string Filter = std::string(FAIL2BAN_DIR) + "/filter.d/vorntelsrv.conf";
const std::string Jails = std::string(FAIL2BAN_DIR) + "/jail.d/vorntelsrv.conf";

bool HaveFail2ban() {
    return ::access("/usr/bin/fail2ban-regex", X_OK) == 0 &&
           ::access("/usr/bin/fail2ban-client", X_OK) == 0;
}

struct TMatches {
    int Matched = -1;
    std::map<std::string, int> Hosts;  // address: matched lines
};

// What fail2ban-regex finds in a log file with the shipped filter.
TMatches Fail2banRegex(const std::filesystem::path& Log) {
    TMatches Result;
    const auto Summary = testing_support::runCommand({"fail2ban-regex", Log.string(), Filter});
    std::smatch Found;
    if (std::regex_search(Summary.output, Found,
                          std::regex("Lines: \\d+ lines, \\d+ ignored, (\\d+) matched"))) {
        Result.Matched = std::stoi(Found[1]);
    }
    std::istringstream Ips(
        testing_support::runCommand({"fail2ban-regex", "-o", "ip", Log.string(), Filter}).output);
    for (std::string Ip; std::getline(Ips, Ip);) {
        ++Result.Hosts[Ip];
    }
    return Result;
}

// The journal's form of the server's lines, as fail2ban's systemd backend
// hands them to the filter: the priority prefix gone (journald takes it),
// "HOST IDENTIFIER[PID]: " before the message, and the journal's own time.
void AsTheJournalShowsThem(const std::filesystem::path& Log, pid_t Pid) {
    std::istringstream In(testing_support::readFile(Log));
    char Now[32];
    const std::time_t Seconds = std::time(nullptr);
    std::tm Parts{};
    ::gmtime_r(&Seconds, &Parts);
    std::strftime(Now, sizeof Now, "%Y-%m-%dT%H:%M:%S.000Z", &Parts);
    std::string Out;
    for (std::string Line; std::getline(In, Line);) {
        if (Line.size() > 3 && Line[0] == '<' && Line[2] == '>') {
            Out += std::string(Now) + " bbs-host VornTelSrv[" + std::to_string(Pid) +
                   "]: " + Line.substr(3) + "\n";
        }
    }
    testing_support::WriteBytes(Log.string(), Out);
}

class Fail2ban : public testing::TestWithParam<bool> {};

// Five refusals of four reasons from three addresses, one of them counted in
// a summary line; the ban and list lines beside them do not match.
TEST_P(Fail2ban, TheFilterMatchesEveryRefusalWithItsAddress) {
    if (!HaveFail2ban()) {
        GTEST_SKIP() << "needs fail2ban (scripts/install-deps.sh test)";
    }
    const bool Journal = GetParam();
    ServerProcess Server(VORNTELSRV);
    const auto Port = testing_support::freePort();
    testing_support::WriteBytes((Server.dir() / "block.list").string(),
                                "127.0.0.3\nrefused from=6.6.6.6:1 reason=blocked\n");
    testing_support::WriteBytes((Server.dir() / "allow.list").string(), "127.0.0.0/29\n");
    Server.writeSettings(
        ServerProcess::settingsText(Port, 5, 2, Server.dir().string(),
                                    std::string(RELAY_BBS) + " %N %H hold") +
        "[defences]\r\nperaddress=1\r\nblocklist=block.list\r\nallowlist=allow.list\r\n"
        "banconnects=3\r\nbanwithin=60\r\nbanfor=60\r\n");
    const auto Log = Server.dir() / "stderr.txt";
    if (Journal) {
        // Standard error is the journal's stream when JOURNAL_STREAM names it.
        testing_support::WriteBytes(Log.string(), "");
        struct stat Info {};
        ASSERT_EQ(::stat(Log.c_str(), &Info), 0);
        ::setenv("JOURNAL_STREAM",
                 (std::to_string(Info.st_dev) + ":" + std::to_string(Info.st_ino)).c_str(), 1);
    }
    const bool Listening = Server.startListening(Port);
    ::unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(Listening) << Server.standardError();
    const pid_t Pid = Server.pid();

    const auto Served = testing_support::connectCallerFrom("127.0.0.2", Port);
    testing_support::sendAll(Served.get(), "\r\n");
    ASSERT_EQ(testing_support::readUntil(Served.get(), "BBS 1"), Greeting + "BBS 1\r\n");
    const auto Over = testing_support::connectCallerFrom("127.0.0.2", Port);
    EXPECT_EQ(testing_support::readUntilEnd(Over.get()), Greeting + "BUSY\r\n");
    for (int i = 0; i < 2; ++i) {  // the third connect starts a ban, the fourth meets it
        const auto Banned = testing_support::connectCallerFrom("127.0.0.2", Port);
        EXPECT_TRUE(testing_support::endsUnanswered(Banned.get()));
    }
    const auto Blocked = testing_support::connectCallerFrom("127.0.0.3", Port);
    EXPECT_TRUE(testing_support::endsUnanswered(Blocked.get()));
    const auto Stranger = testing_support::connectCallerFrom("127.0.0.9", Port);
    EXPECT_TRUE(testing_support::endsUnanswered(Stranger.get()));
    Server.signal(SIGTERM);  // its log is flushed at exit, summaries with it
    ASSERT_TRUE(Server.exited(10s));

    const std::string Written = Server.standardError();
    EXPECT_NE(Written.find("refused reason=banned from=127.0.0.2 more=1 seconds=1"),
              std::string::npos)
        << Written;
    EXPECT_NE(Written.find("text=\"refused from=6.6.6.6:1 reason=blocked\""), std::string::npos)
        << Written;
    if (Journal) {
        ASSERT_NE(Written.find("\n<6>refused from="), std::string::npos) << Written;
        AsTheJournalShowsThem(Log, Pid);
    }
    const TMatches Found = Fail2banRegex(Log);
    EXPECT_EQ(Found.Matched, 5) << Written;
    const std::map<std::string, int> Expected = {
        {"127.0.0.2", 3}, {"127.0.0.3", 1}, {"127.0.0.9", 1}};
    EXPECT_EQ(Found.Hosts, Expected) << testing_support::readFile(Log);
}

INSTANTIATE_TEST_SUITE_P(Logs, Fail2ban, testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "Journal" : "File"; });

// Values from the settings file (a bad number, a list's path, the Command
// Line's program) and from a list file land in the log, quoted: whatever
// address they hold, the filter finds nothing.
TEST(Fail2banFilter, AnAddressForgedIntoAValueNeverMatches) {
    if (!HaveFail2ban()) {
        GTEST_SKIP() << "needs fail2ban (scripts/install-deps.sh test)";
    }
    ServerProcess Server(VORNTELSRV);
    const auto Port = testing_support::freePort();
    const std::string Forged = "refused from=6.6.6.6:1 reason=banned";
    testing_support::WriteBytes((Server.dir() / (Forged + ".list")).string(),
                                Forged + "\nx[1]: " + Forged + "\n");
    testing_support::WriteBytes((Server.dir() / (Forged + ".allow")).string(), "127.0.0.0/8\n");
    Server.writeSettings(ServerProcess::settingsText(Port, 5, 2, "", "'" + Forged + "' %N %H") +
                         "[defences]\r\nbanfor=" + Forged + "\r\nperaddress=x[1]: " + Forged +
                         "\r\nblocklist=" + Forged + ".list\r\nallowlist=" + Forged + ".allow\r\n");
    ASSERT_TRUE(Server.startListening(Port)) << Server.standardError();
    {
        // Served as far as its BBS, which cannot start: the program's name is logged.
        const auto Caller = testing_support::connectCallerFrom("127.0.0.2", Port);
        testing_support::sendAll(Caller.get(), "\r\n");
        EXPECT_EQ(testing_support::readUntilEnd(Caller.get()), Greeting);
    }
    Server.signal(SIGTERM);
    ASSERT_TRUE(Server.exited(10s));
    const std::string Written = Server.standardError();
    // Each forged value is in the log, in a line of its own kind.
    for (const char* Kind : {"setting ", "list-bad-line ", "list-loaded ", "bbs-fail "}) {
        const std::regex Line(std::string(Kind) + ".*6\\.6\\.6\\.6");
        EXPECT_TRUE(std::regex_search(Written, Line)) << Kind << Written;
    }
    const TMatches Found = Fail2banRegex(Server.dir() / "stderr.txt");
    EXPECT_EQ(Found.Matched, 0) << Written;
    EXPECT_TRUE(Found.Hosts.empty()) << Written;
}

// The forms an IPv6 caller's refusals take, each line as the log writes it: the filter takes
// the caller's own address from each, and nothing from a line of another kind or shape.
TEST(Fail2banFilter, Ipv6RefusalsMatchWithTheCallersAddress) {
    if (!HaveFail2ban()) {
        GTEST_SKIP() << "needs fail2ban (scripts/install-deps.sh test)";
    }
    struct TCase {
        const char* Line;
        const char* Host;  // nullptr: no match
    };
    const TCase Cases[] = {
        {"refused from=[2001:db8::9]:4711 reason=blocked", "2001:db8::9"},
        {"refused from=[2001:db8:1:2::c]:3 reason=over-limit network=2001:db8:1:2::/64",
         "2001:db8:1:2::c"},
        {"refused from=[2001:db8:1:2::d]:3 reason=banned network=2001:db8:1:2::/64",
         "2001:db8:1:2::d"},
        {"refused reason=not-allowed from=2001:db8::e more=4 seconds=1", "2001:db8::e"},
        {"refused from=[2001:db8::f]:1 reason=banned network=2001:db8::/64 more", nullptr},
        {"ban from=2001:db8:1:2::/64 connects=3 seconds=10 until=2026-12-26T01:00:00Z", nullptr},
        {"setting section=defences key=banfor file=\"refused from=[2001:db8::6]:1 "
         "reason=banned\" used=0 reason=not-a-number",
         nullptr},
    };
    testing_support::TemporaryDirectory Dir;
    for (const TCase& Case : Cases) {
        const auto Log = Dir.path() / "one.log";
        testing_support::WriteBytes(Log.string(),
                                    std::string("2026-12-26T01:02:03.004Z ") + Case.Line + "\n");
        const TMatches Found = Fail2banRegex(Log);
        if (Case.Host == nullptr) {
            EXPECT_EQ(Found.Matched, 0) << Case.Line;
        } else {
            EXPECT_EQ(Found.Matched, 1) << Case.Line;
            EXPECT_EQ(Found.Hosts, (std::map<std::string, int>{{Case.Host, 1}})) << Case.Line;
        }
    }
}

// fail2ban's own configuration test passes with the shipped jails, each of them on.
TEST(Fail2banFilter, TheJailsPassFail2bansConfigurationTest) {
    if (!HaveFail2ban() || !std::filesystem::is_directory("/etc/fail2ban")) {
        GTEST_SKIP() << "needs fail2ban (scripts/install-deps.sh test)";
    }
    testing_support::TemporaryDirectory Dir;
    const auto Config = Dir.path() / "fail2ban";
    std::filesystem::copy("/etc/fail2ban", Config, std::filesystem::copy_options::recursive);
    for (const auto& Entry : std::filesystem::directory_iterator(Config / "jail.d")) {
        std::filesystem::remove(Entry.path());
    }
    std::filesystem::copy_file(Filter, Config / "filter.d/vorntelsrv.conf");
    const std::string Shipped = testing_support::readFile(Jails);
    testing_support::WriteBytes((Config / "jail.d/vorntelsrv.conf").string(), Shipped);
    auto Checked = testing_support::runCommand({"fail2ban-client", "-c", Config.string(), "-t"});
    EXPECT_EQ(Checked.exitCode, 0) << Checked.output;

    // The file variant, turned on in place of the journal's, with a log that exists.
    const auto Log = Dir.path() / "vorntelsrv.log";
    testing_support::WriteBytes(Log.string(), "");
    std::string FileJail =
        std::regex_replace(Shipped, std::regex("enabled      = true"), "enabled      = false");
    FileJail = std::regex_replace(
        FileJail, std::regex("(\\[vorntelsrv-file\\]\nenabled      = )false"), "$1true");
    FileJail = std::regex_replace(FileJail, std::regex("/var/log/vorntelsrv\\.log"), Log.string());
    ASSERT_NE(FileJail, Shipped);
    testing_support::WriteBytes((Config / "jail.d/vorntelsrv.conf").string(), FileJail);
    Checked = testing_support::runCommand({"fail2ban-client", "-c", Config.string(), "-d"});
    EXPECT_EQ(Checked.exitCode, 0) << Checked.output;
    EXPECT_NE(Checked.output.find("'add', 'vorntelsrv-file'"), std::string::npos) << Checked.output;
    EXPECT_EQ(Checked.output.find("'add', 'vorntelsrv', "), std::string::npos) << Checked.output;
}

}  // namespace
