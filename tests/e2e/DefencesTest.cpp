// The defences through the built program: callers from several loopback
// addresses (every 127.x.y.z is this machine), refusals read in its log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

// Compared byte for byte below: a caller over the limit still gets it before the refusal line,
// while a blocked or banned one gets nothing.
const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

// The tests count on "hold": Served() closes its connection when it returns, yet the node it took
// must go on counting as taken.
std::string holdingBbs() {
    return std::string(RELAY_BBS) + " %N %H hold";
}

// A server with the given [defences] lines, listening; the tests call from
// addresses of their own.
class Defences : public testing::Test {
protected:
    // Five nodes, so that a refusal comes from the defences and not from a full server. A list
    // that is to be loaded at the start must be in the server's directory before this call.
    void Start(const std::string& DefenceLines) {
        FPort = testing_support::freePort();
        FServer.writeSettings(
            ServerProcess::settingsText(FPort, 5, 2, FServer.dir().string(), holdingBbs()) +
            "[defences]\r\n" + DefenceLines);
        ASSERT_TRUE(FServer.startListening(FPort)) << FServer.standardError();
    }

    platform::UniqueFd Call(const char* From) {
        return testing_support::connectCallerFrom(From, FPort);
    }

    // Greeted, and on a node: the relay BBS names it.
    bool Served(const char* From) {
        auto Caller = Call(From);
        testing_support::sendAll(Caller.get(), "\r\n");
        const std::string Got = testing_support::readUntil(Caller.get(), "BBS ");
        // The BBS text must follow the greeting directly; anything the server put in between would
        // make this false.
        return Got.rfind(Greeting + "BBS ", 0) == 0;
    }

    // Waits until the server's log holds a line that matches.
    std::string WaitForLog(const std::string& Pattern, std::chrono::seconds Within = 15s) {
        return testing_support::waitForLog(FServer, std::regex(Pattern), Within);
    }

    // The caller's own port, in host order. The server logs it after the address, which ties a log
    // line to this one connection.
    static std::uint16_t LocalPort(int Fd) {
        sockaddr_in Address{};
        socklen_t Length = sizeof Address;
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
        return ntohs(Address.sin_port);
    }

    ServerProcess FServer{VORNTELSRV};
    std::uint16_t FPort = 0;
};

// The time at the start of the first log line that matches, in seconds.
double LoggedAt(const std::string& Log, const std::string& Pattern) {
    // Gives -1 when no line matches. The pattern must follow the time stamp directly, so "ban
    // from=" does not match inside an "unban from=" line.
    std::smatch Found;
    const std::regex Line("(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})Z " +
                          Pattern);
    if (!std::regex_search(Log, Found, Line)) {
        return -1;
    }
    std::tm Parts{};
    // tm counts years from 1900 and months from 0, so March is 2.
    Parts.tm_year = std::stoi(Found[1]) - 1900;
    Parts.tm_mon = std::stoi(Found[2]) - 1;
    Parts.tm_mday = std::stoi(Found[3]);
    Parts.tm_hour = std::stoi(Found[4]);
    Parts.tm_min = std::stoi(Found[5]);
    Parts.tm_sec = std::stoi(Found[6]);
    // The stamp ends in Z, so it is read as UTC, where mktime would apply the local zone.
    // Milliseconds are added as a fraction: 250 gives 0.25.
    return static_cast<double>(::timegm(&Parts)) + std::stoi(Found[7]) / 1000.0;
}

TEST_F(Defences, ACallerOverItsAddresssLimitGetsTheLineAndIsLogged) {
    Start("peraddress=1\r\noverlimittext=One call per address, please\r\n");
    ASSERT_TRUE(Served("127.0.0.2"));  // holds its node
    // This caller sends nothing: the greeting, the configured line and the close all have to come
    // unasked.
    auto Caller = Call("127.0.0.2");
    const std::uint16_t Port = LocalPort(Caller.get());
    EXPECT_EQ(testing_support::readUntilEnd(Caller.get()),
              Greeting + "One call per address, please\r\n");
    EXPECT_TRUE(Served("127.0.0.3"));  // node 2: the refused caller took none
    // The port in the pattern makes sure that the line is about this refused call and not the
    // served one before it.
    const std::string Log =
        WaitForLog("refused from=127\\.0\\.0\\.2:" + std::to_string(Port) + " reason=over-limit\n");
    EXPECT_NE(Log.find("refused from=127.0.0.2:" + std::to_string(Port) + " reason=over-limit\n"),
              std::string::npos)
        << Log;
    EXPECT_EQ(Log.find("refused from=127.0.0.3"), std::string::npos) << Log;
}

TEST_F(Defences, ABlockedNetworkIsClosedBeforeTheGreeting) {
    // Written before the start and named without a directory in the settings: the log line checked
    // below shows the full path it was resolved to.
    testing_support::WriteBytes((FServer.dir() / "block.list").string(),
                                "# from a relative path\n127.0.0.4/30\n");
    Start("blocklist=block.list\r\n");
    for (const char* From : {"127.0.0.4", "127.0.0.7"}) {
        auto Caller = Call(From);
        EXPECT_TRUE(testing_support::endsUnanswered(Caller.get())) << From;
    }
    EXPECT_TRUE(Served("127.0.0.8"));
    const std::string Log = WaitForLog("refused from=127\\.0\\.0\\.7:\\d+ reason=blocked\n");
    EXPECT_NE(Log.find("list-loaded path=\"" + (FServer.dir() / "block.list").string() +
                       "\" entries=1 bad=0\n"),
              std::string::npos)
        << Log;
    EXPECT_TRUE(
        std::regex_search(Log, std::regex("refused from=127\\.0\\.0\\.4:\\d+ reason=blocked\n")))
        << Log;
}

TEST_F(Defences, ConnectsBeyondTheRuleBanTheAddressUntilItsTime) {
    // Three connects within ten seconds bring a ban of two seconds.
    Start("banconnects=3\r\nbanwithin=10\r\nbanfor=2\r\n");
    // Two connects stay under the rule and are greeted. The third reaches it and is itself closed
    // without a greeting, not just the calls after it.
    for (int i = 0; i < 2; ++i) {
        auto Caller = Call("127.0.0.2");
        EXPECT_EQ(testing_support::readExactly(Caller.get(), Greeting.size()), Greeting);
    }
    {
        auto Third = Call("127.0.0.2");
        EXPECT_TRUE(testing_support::endsUnanswered(Third.get()));
    }
    EXPECT_TRUE(Served("127.0.0.3"));  // a ban is for its address alone
    {
        auto Banned = Call("127.0.0.2");
        EXPECT_TRUE(testing_support::endsUnanswered(Banned.get()));
    }
    const std::string Log = WaitForLog("unban from=127\\.0\\.0\\.2\n");
    // "seconds" is the span in which the connects were counted (banwithin), not the length of the
    // ban, which shows in "until".
    EXPECT_TRUE(std::regex_search(
        Log, std::regex("ban from=127\\.0\\.0\\.2 connects=3 seconds=10 until=\\S+Z\n")))
        << Log;
    const double Began = LoggedAt(Log, "ban from=127\\.0\\.0\\.2 ");
    const double Ended = LoggedAt(Log, "unban from=127\\.0\\.0\\.2\n");
    ASSERT_GT(Began, 0) << Log;
    ASSERT_GT(Ended, 0) << Log;
    // Ended by the sweep that comes every second, with nobody calling.
    EXPECT_GE(Ended - Began, 2.0) << Log;
    // Two seconds of ban and up to one until the next sweep; the rest is slack for a busy machine.
    EXPECT_LT(Ended - Began, 5.0) << Log;
    // The ban is much shorter than the ten seconds of counting, so the earlier connects may still
    // lie within them. Being served shows that they do not bring a new ban at once.
    EXPECT_TRUE(Served("127.0.0.2"));
}

TEST_F(Defences, AListReplacedByRenameIsReadAgainWithoutARestart) {
    const auto List = FServer.dir() / "block.list";
    testing_support::WriteBytes(List.string(), "127.0.0.2\n");
    Start("blocklist=" + List.string() + "\r\n");
    {
        auto Blocked = Call("127.0.0.2");
        EXPECT_TRUE(testing_support::endsUnanswered(Blocked.get()));
    }
    // As an editor saves: a new file, renamed over the old one.
    const auto Fresh = FServer.dir() / ".block.list.swp";
    testing_support::WriteBytes(Fresh.string(), "127.0.0.3\n127.0.0.9\nnot an address\n");
    // The path now leads to a different file, so the server has to notice the new one under the
    // old name, not just a write into the file it read first.
    std::filesystem::rename(Fresh, List);
    // The counts differ from those of the first load (entries=1 bad=0), so that earlier line
    // cannot end the wait.
    const std::string Log = WaitForLog("list-loaded path=\"[^\"]+\" entries=2 bad=1\n");
    ASSERT_NE(Log.find("entries=2 bad=1"), std::string::npos) << Log;
    EXPECT_NE(
        Log.find("list-bad-line path=\"" + List.string() + "\" line=3 text=\"not an address\"\n"),
        std::string::npos)
        << Log;
    // The new list replaces the old one instead of adding to it, and its bad third line does not
    // spoil the two good entries.
    EXPECT_TRUE(Served("127.0.0.2"));
    auto Blocked = Call("127.0.0.3");
    EXPECT_TRUE(testing_support::endsUnanswered(Blocked.get()));
}

TEST_F(Defences, AnAllowListUnreadableAtStartAdmitsNoOneUntilItIsThere) {
    const auto List = FServer.dir() / "allow.list";
    Start("allowlist=allow.list\r\n");
    for (const char* From : {"127.0.0.1", "127.0.0.2"}) {
        auto Caller = Call(From);
        EXPECT_TRUE(testing_support::endsUnanswered(Caller.get())) << From;
    }
    // The log writes a burst at a time: wait for the last refusal's line.
    std::string Log = WaitForLog("refused from=127\\.0\\.0\\.2:\\d+ reason=not-allowed\n");
    EXPECT_NE(Log.find("list-unreadable path=\"" + List.string() + "\" error=\"no such file\"\n"),
              std::string::npos)
        << Log;
    testing_support::WriteBytes(List.string(), "127.0.0.2\n");
    // Without this wait the next call could reach the server before the list does and be refused.
    WaitForLog("list-loaded path=\"[^\"]+\" entries=1 bad=0\n");
    EXPECT_TRUE(Served("127.0.0.2"));
    // Still refused, now because the list that was read does not name it.
    auto Other = Call("127.0.0.3");
    EXPECT_TRUE(testing_support::endsUnanswered(Other.get()));
    Log = WaitForLog("refused from=127\\.0\\.0\\.3:\\d+ reason=not-allowed\n");
    EXPECT_TRUE(std::regex_search(
        Log, std::regex("refused from=127\\.0\\.0\\.3:\\d+ reason=not-allowed\n")))
        << Log;
}

TEST_F(Defences, BadValuesAreOffAndSaidAtStart) {
    // Three kinds of bad value: "two" is no number and falls back to the default, 1 is raised to
    // 2, and the ban rule lacks its banfor, which leaves the whole rule off.
    Start("peraddress=two\r\nbanconnects=1\r\nbanwithin=10\r\n");
    // Both hold their nodes: there is no limit per address.
    EXPECT_TRUE(Served("127.0.0.2"));
    EXPECT_TRUE(Served("127.0.0.2"));
    // Node 2 is taken by the second call, so by this line the messages from the start have been
    // logged too.
    const std::string Log = WaitForLog("connect from=127\\.0\\.0\\.2:\\d+ node=2\n");
    for (const char* Line :
         {"setting section=defences key=peraddress file=\"two\" used=0 reason=not-a-number "
          "note=\"the default\"\n",
          "setting section=defences key=banconnects file=\"1\" used=2 reason=clamped\n",
          "setting section=defences key=banfor file=\"\" used=0 reason=incomplete\n"}) {
        EXPECT_NE(Log.find(Line), std::string::npos) << Line << Log;
    }
}

// --check reads the section as a start would, and each list file: a list it
// cannot read or a bad line fails the check, which writes nothing.
TEST_F(Defences, CheckSaysTheDefencesAndFailsOnAListThatCannotBeRead) {
    FPort = testing_support::freePort();
    const std::string Config =
        ServerProcess::settingsText(FPort, 5, 2, FServer.dir().string(), holdingBbs());
    testing_support::WriteBytes((FServer.dir() / "block.list").string(), "192.0.2.0/24\n");
    FServer.writeSettings(Config + "[defences]\r\nperaddress=2\r\nblocklist=block.list\r\n");
    // The program runs to its end here instead of listening: exit code 0 means no problem found, 1
    // at least one.
    ASSERT_EQ(FServer.run({"--check"}), std::optional<int>(0)) << FServer.standardOutput();
    std::string Out = FServer.standardOutput();
    EXPECT_NE(Out.find("value section=defences key=peraddress used=2\n"), std::string::npos) << Out;
    EXPECT_NE(Out.find("list-loaded path=\"" + (FServer.dir() / "block.list").string() +
                       "\" entries=1 bad=0 key=blocklist\n"),
              std::string::npos)
        << Out;

    FServer.writeSettings(Config + "[defences]\r\nallowlist=allow.list\r\n");
    // Taken before the failing run, to compare with afterwards.
    const std::string Before = FServer.settings();
    ASSERT_EQ(FServer.run({"--check"}), std::optional<int>(1)) << FServer.standardOutput();
    Out = FServer.standardOutput();
    EXPECT_NE(Out.find("problem list-unreadable path=\"" + (FServer.dir() / "allow.list").string() +
                       "\" error=\"no such file\"\n"),
              std::string::npos)
        << Out;
    EXPECT_NE(Out.find("check result=failed problems=1\n"), std::string::npos) << Out;
    EXPECT_EQ(FServer.settings(), Before);
}

// The close rewrites the five [config] keys only; [defences] stays byte for byte.
TEST_F(Defences, TheSaveAtCloseKeepsTheSectionAsItIs) {
    // Full of what a careless rewrite would tidy up: a comment, a capital in the section's name,
    // blanks round the equals sign, an empty and a bad value, and another section behind it.
    const std::string Section =
        "; limits for the open port\r\n[Defences]\r\nperaddress = 2   ; per address\r\n"
        "overlimittext=Sorry, only two calls from one address\r\nblocklist=\r\n"
        "banconnects=x\r\n\r\n[after]\r\nkey=value\r\n";
    FPort = testing_support::freePort();
    const std::string Config =
        ServerProcess::settingsText(FPort, 5, 2, FServer.dir().string(), holdingBbs());
    FServer.writeSettings(Config + Section);
    ASSERT_TRUE(FServer.startListening(FPort)) << FServer.standardError();
    // SIGTERM asks for an orderly close, which is when the settings are saved; the file can be
    // compared only after the exit.
    FServer.signal(SIGTERM);
    ASSERT_TRUE(FServer.exited(10s));
    EXPECT_EQ(FServer.exitCode(), 0);
    // The whole file is compared, so the [config] keys that are rewritten must come out with the
    // same bytes as well.
    EXPECT_EQ(FServer.settings(), Config + Section);
}

}  // namespace
