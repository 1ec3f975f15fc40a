// The event log of the built program, read from its standard error as a sysop
// (or fail2ban) reads it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::logEvents;
using testing_support::ServerProcess;
using testing_support::waitForEvent;
namespace fs = std::filesystem;

namespace {

// The tests expect these bytes first whatever follows: a BBS's output, BUSY, or a plain close when
// the BBS cannot start. The size also serves to work out exact read lengths.
const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

// The text in extra is appended as it stands, so it brings its own leading space, as " hold" does.
std::string relay(const char* extra = "") {
    return std::string(RELAY_BBS) + " %N %H" + extra;
}

// Text that a regular expression matches as it stands.
std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The caller's own end of the connection, which the server logs as from=.
std::string callerAddress(int fd) {
    // The kernel picks the local address and port at connect, so the descriptor must already be
    // connected and still open here.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

// Where in the log the first event matching pattern stands; -1 for nowhere.
int indexOf(const std::vector<std::string>& events, const std::regex& pattern) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        // This is a search, not a full match, so a pattern needs its ^ to find an event by its
        // name and not by the same words inside a quoted value.
        if (std::regex_search(events[i], pattern)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string joined(const std::vector<std::string>& events) {
    std::string text;
    for (const auto& event : events) {
        text += event + "\n";
    }
    return text;
}

// The relay's got[] is empty because the caller's CR LF is taken by the drain and does not reach
// the BBS; the drain event accounts for the same two bytes. The wait for bbs-end comes before the
// log is read, since the caller may see its connection end before that line is written.
TEST(ServerLog, TellsTheStoryOfOneServedCallerInOrder) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    const std::string from = literal(callerAddress(caller.get()));
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "BBS 1\r\ngot[]\r\n");
    ASSERT_TRUE(waitForEvent(server, std::regex("^bbs-end "))) << server.standardError();

    const auto events = logEvents(server.standardError());
    const std::regex start("^start version=2\\.00 settings=\"" +
                           literal(server.settingsPath().string()) +
                           "\" pid=" + std::to_string(server.pid()) + "$");
    const std::regex listening("^listening port=" + std::to_string(port) +
                               " nodes=3 visibility=Hidden$");
    const std::regex connect("^connect from=" + from + " node=1$");
    const std::regex drain("^drain from=" + from + " node=1 ended=line bytes=2$");
    const std::regex bbsStart("^bbs-start node=1 pid=(\\d+) program=\"" + literal(RELAY_BBS) +
                              "\" visibility=Hidden$");
    EXPECT_EQ(indexOf(events, start), 0) << joined(events);
    // Each entry is the position of one event, in the order expected; a missing event gives -1.
    const int order[] = {indexOf(events, listening), indexOf(events, connect),
                         indexOf(events, drain), indexOf(events, bbsStart),
                         indexOf(events, std::regex("^bbs-end "))};
    // A missing event has to end the test here, not just fail it: the -1 would otherwise be used
    // below as an index into events.
    for (std::size_t i = 0; i < std::size(order); ++i) {
        ASSERT_GE(order[i], 0) << "event " << i << " missing:\n" << joined(events);
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << "events out of order:\n" << joined(events);
        }
    }
    // The match refers into the event it was found in, which works because events outlives it; the
    // pid is then copied out. That pid must differ from the server's and come back in bbs-end,
    // which ties both lines to one BBS process.
    std::smatch started;
    ASSERT_TRUE(std::regex_search(events[order[3]], started, bbsStart));
    const std::string pid = started[1];
    EXPECT_NE(pid, std::to_string(server.pid()));
    EXPECT_TRUE(std::regex_match(events[order[4]], std::regex("bbs-end node=1 pid=" + pid +
                                                              " exit=0 seconds=\\d+\\.\\d{3}")))
        << events[order[4]];
}

// Starts a server of one node and holds that node with a caller whose BBS
// stays; an invalid descriptor when it could not.
platform::UniqueFd startWithTheOneNodeHeld(ServerProcess& server, std::uint16_t port) {
    // With maxconn at 1, one held caller is enough to have the next ones refused.
    server.writeSettings(
        ServerProcess::settingsText(port, 1, 2, server.dir().string(), relay(" hold")));
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. The failure is recorded here, and the calling test checks valid() to stop.
    if (!server.startListening(port)) {
        ADD_FAILURE() << server.standardError();
        return {};
    }
    platform::UniqueFd holder = testing_support::connectCaller(port);
    testing_support::sendAll(holder.get(), "\r\n");
    // The 7 is the length of "BBS 1\r\n". An exact count is read because this BBS stays, so
    // reading to the end of the connection would wait for an end that does not come.
    const std::string got = testing_support::readExactly(holder.get(), Greeting.size() + 7);
    if (got != Greeting + "BBS 1\r\n") {
        ADD_FAILURE() << got << server.standardError();
        return {};
    }
    // The test must keep this descriptor for as long as the node is to stay taken, since it is the
    // caller's end of the connection.
    return holder;
}

// Refusals from one address in a storm: the first stands with its port, the
// rest are counted, and nothing is lost from the sum.
TEST(ServerLog, BusyCallersAreLoggedAndAStormOfThemIsSummarised) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const platform::UniqueFd holder = startWithTheOneNodeHeld(server, port);
    ASSERT_TRUE(holder.valid());

    // All of these refusals must turn up in the log, either as a line of their own or within a
    // summary's more= count.
    constexpr int Refused = 30;
    std::string first;
    for (int i = 0; i < Refused; ++i) {
        auto caller = testing_support::connectCaller(port);
        // The address is taken while the connection is open, as the descriptor is closed at the
        // end of each round.
        if (i == 0) {
            first = callerAddress(caller.get());
        }
        // Reading to the end means that each refusal is complete before the next caller connects.
        ASSERT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "BUSY\r\n");
    }
    EXPECT_TRUE(waitForEvent(server, std::regex("^busy from=" + literal(first) + " reason=nodes$")))
        << server.standardError();

    // The two forms cannot be confused: a single refusal has a port after the address and the
    // reason last, while a summary has the reason first, no port, and a count.
    const std::regex single(R"(^busy from=127\.0\.0\.1:\d+ reason=nodes$)");
    const std::regex summary(R"(^busy reason=nodes from=127\.0\.0\.1 more=(\d+) seconds=1$)");
    int lines = 0;
    int counted = 0;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Summaries are written with a delay, so the log is read again until the sum is reached or 15
    // seconds have gone. A sum that is too high also ends the loop and then fails the comparison
    // below.
    while (counted < Refused && std::chrono::steady_clock::now() < deadline) {
        // Each pass reads the whole log from its start, so both counts begin again at zero;
        // otherwise earlier lines would be counted twice. One single line and a summary with
        // more=29 give 1 + 29 = 30, with lines at 1.
        lines = 0;
        counted = 0;
        for (const std::string& event : logEvents(server.standardError())) {
            std::smatch match;
            if (std::regex_match(event, single)) {
                ++lines;
                ++counted;
            } else if (std::regex_match(event, match, summary)) {
                counted += std::stoi(match[1]);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(counted, Refused) << server.standardError();
    EXPECT_LT(lines, Refused) << "the storm was written line by line";
}

// A close right after a storm of refusals: what the storm still had to sum up
// is written before the stop's last line, never after it.
TEST(ServerLog, TheStopsLastLineFollowsTheSummaryOfAStormJustBeforeIt) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const platform::UniqueFd holder = startWithTheOneNodeHeld(server, port);
    ASSERT_TRUE(holder.valid());
    for (int i = 0; i < 4; ++i) {
        auto caller = testing_support::connectCaller(port);
        ASSERT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "BUSY\r\n");
    }
    // The signal follows the last refusal at once, so that a summary is likely still to be pending
    // when the stop begins.
    server.signal(SIGTERM);
    // Waiting for the process to end makes the exit code known and the log complete before it is
    // read.
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);

    const auto events = logEvents(server.standardError());
    ASSERT_FALSE(events.empty());
    // Either value of killed is accepted, as this test is only about the order of the lines.
    EXPECT_TRUE(
        std::regex_match(events.back(), std::regex(R"(stopped seconds=\d+\.\d{3} killed=[01])")))
        << server.standardError();
    // The last event is already checked to be the stop, so a summary found anywhere stands before
    // it.
    const int summary =
        indexOf(events, std::regex(R"(^busy reason=nodes from=127\.0\.0\.1 more=\d+ seconds=1$)"));
    EXPECT_GE(summary, 0) << server.standardError();
}

// A start that fails is said in words, with what the sysop needs to mend it.
// In commands, working directories and patterns, $DIR stands for the
// server's directory and $RELAY for a program that works.
struct StartFailure {
    // This also becomes the test's name suffix, so it must be unique and made of letters, digits
    // or underscores, as GoogleTest requires.
    const char* name;
    std::string commandLine;
    std::string workingDir;
    std::string expected;  // after "bbs-fail node=1 from=IP:PORT "
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const StartFailure& failure, std::ostream* out) {
    *out << failure.name;
}

// With forPattern the values are escaped by literal(), so that a dot in a path matches only a dot;
// commands and directories for the settings file get them unescaped.
std::string substituted(std::string text, const std::string& dir, bool forPattern) {
    const std::map<std::string, std::string> values = {{"$DIR", dir}, {"$RELAY", RELAY_BBS}};
    for (const auto& [token, value] : values) {
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
            const std::string with = forPattern ? literal(value) : value;
            text.replace(at, token.size(), with);
            // The search goes on after the inserted text, so a value that contained its own token
            // would not be replaced again without end.
            at += with.size();
        }
    }
    return text;
}

// The first absolute PATH entry, which the search tries after the program's own directory.
std::string firstPathEntry() {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        // On the last entry find gives npos, and substr then takes all that is left. With
        // "bin::/usr/bin:/bin", the relative "bin" and the empty entry are passed over and
        // "/usr/bin" is returned.
        const std::string entry = rest.substr(0, rest.find(':'));
        if (!entry.empty() && entry.front() == '/') {
            return entry;
        }
        rest = rest.find(':') == std::string::npos ? "" : rest.substr(rest.find(':') + 1);
    }
    return "";
}

class StartFailureLog : public testing::TestWithParam<StartFailure> {};

TEST_P(StartFailureLog, SaysWhyInWords) {
    ServerProcess server(VORNTELSRV);
    const std::string dir = server.dir().string();
    // The file is created without execute permission, which is what the NotExecutable case needs.
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // the server starts.
    std::ofstream(server.dir() / "plain-file") << "not a program\n";
    std::ofstream(server.dir() / "garbage-program") << "neither ELF nor #!\n";
    // With execute permission but no format the kernel knows, this file gets as far as exec and
    // fails only there.
    fs::permissions(server.dir() / "garbage-program", fs::perms(0755));
    const auto port = testing_support::freePort();
    server.writeSettings(
        ServerProcess::settingsText(port, 3, 2, substituted(GetParam().workingDir, dir, false),
                                    substituted(GetParam().commandLine, dir, false)));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();

    auto caller = testing_support::connectCaller(port);
    const std::string from = callerAddress(caller.get());
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting) << "the caller is let go";
    const auto failed = waitForEvent(server, std::regex("^bbs-fail "));
    ASSERT_TRUE(failed) << server.standardError();
    // The surrounding text of expected is already a regular expression; only the values put into
    // it are escaped.
    std::string expected = substituted(GetParam().expected, dir, true);
    // This token occurs only in expected patterns, so it is replaced here and not in
    // substituted(). The server inherits PATH from this process, so both see the same first entry.
    // The 6 is the token's length.
    for (auto at = expected.find("$PATH1"); at != std::string::npos; at = expected.find("$PATH1")) {
        expected.replace(at, 6, literal(firstPathEntry()));
    }
    EXPECT_TRUE(std::regex_match(
        *failed, std::regex("bbs-fail node=1 from=" + literal(from) + " " + expected)))
        << *failed << "\nexpected: " << expected;
    // A failed start must not be logged as a start as well, not even when the failure comes as
    // late as exec.
    EXPECT_EQ(indexOf(logEvents(server.standardError()), std::regex("^bbs-start ")), -1);
}

// The expected texts are patterns: \d+ stands for the number that %H became, and the bare name's
// looked-in list must begin with the program's directory and the first absolute PATH entry, while
// further entries and a closing "..." are optional. The overlong argument has 130 * 1024 = 133120
// characters, against a limit of 131072 bytes. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Causes, StartFailureLog,
    testing::Values(
        StartFailure{"EmptyCommand", "", "", "reason=empty-command"},
        StartFailure{"UnbalancedQuote", "$RELAY %N %H 'unclosed", "",
                     "reason=bad-quotes command=\"$RELAY 1 \\d+ 'unclosed\""},
        StartFailure{"BareNameNotFound", "no-such-bbs %N %H", "",
                     "reason=not-found word=\"no-such-bbs\" looked-in=\"$DIR:$PATH1(:[^\"]*)?\""
                     "(\\.\\.\\.)?"},
        StartFailure{"PathNotFound", "$DIR/missing-bbs %N %H", "",
                     "reason=not-found word=\"$DIR/missing-bbs\""},
        StartFailure{"NotExecutable", "$DIR/plain-file %N %H", "",
                     "reason=not-executable path=\"$DIR/plain-file\" error=\"Permission denied\""},
        StartFailure{"WorkingDirMissing", "$RELAY %N %H", "$DIR/no-such-dir",
                     "reason=working-dir path=\"$DIR/no-such-dir\" "
                     "error=\"No such file or directory\""},
        StartFailure{"WorkingDirIsAFile", "$RELAY %N %H", "$DIR/plain-file",
                     "reason=working-dir path=\"$DIR/plain-file\" error=\"Not a directory\""},
        StartFailure{"ExecFormat", "$DIR/garbage-program %N %H", "",
                     "reason=exec path=\"$DIR/garbage-program\" error=\"Exec format error\""},
        // The kernel takes no single argument over 128 KiB.
        StartFailure{"ArgumentTooLong", "$RELAY %N %H " + std::string(130 * 1024, 'x'), "",
                     "reason=exec path=\"$RELAY\" error=\"Argument list too long\""}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

// The kernel separates the entries with NUL bytes. Turned into line breaks, with one more in
// front, they let a search for "\nNAME=" find a whole name even in the first entry, and not the
// tail of a longer name.
std::string environmentOf(const std::string& pid) {
    std::string text = testing_support::readFile("/proc/" + pid + "/environ");
    std::replace(text.begin(), text.end(), '\0', '\n');
    return "\n" + text;
}

// As a service starts it: no display and no runtime directory. Standard error
// holds the log and nothing else, and the BBS gets none of Qt's choices.
TEST(ServerLog, AHeadlessStartWritesOnlyLogLines) {
    ServerProcess server(VORNTELSRV);
    // Names must be removed before startListening(), which builds the server's environment when it
    // starts the process.
    server.unsetEnvironment("XDG_RUNTIME_DIR");
    server.unsetEnvironment("QT_QPA_PLATFORM");
    const auto port = testing_support::freePort();
    // The BBS has to stay, because its /proc entry is read while it runs.
    server.writeSettings(
        ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay(" hold")));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    // The relay's own output shows that it is already running, so the environment read below is
    // the one it was given.
    ASSERT_EQ(testing_support::readExactly(caller.get(), Greeting.size() + 7),
              Greeting + "BBS 1\r\n");
    const auto started = waitForEvent(server, std::regex("^bbs-start "));
    ASSERT_TRUE(started) << server.standardError();
    std::smatch pid;
    ASSERT_TRUE(std::regex_search(*started, pid, std::regex(" pid=(\\d+) ")));
    const std::string environment = environmentOf(pid[1]);
    EXPECT_EQ(environment.find("\nQT_QPA_PLATFORM="), std::string::npos);
    EXPECT_EQ(environment.find("\nXDG_RUNTIME_DIR="), std::string::npos);

    // Stopping the server first brings the shutdown's lines under the same check.
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    const std::string errors = server.standardError();
    ASSERT_FALSE(errors.empty());
    // Every line is checked whole, so a stray message from a library fails the test.
    for (const std::string& line : testing_support::splitLines(errors)) {
        EXPECT_TRUE(std::regex_match(line, testing_support::logLineForm())) << line;
        EXPECT_EQ(line.find(" qt-message "), std::string::npos) << line;
    }
    EXPECT_NE(errors.find(" stopped "), std::string::npos) << errors;
}

// Outside texts with line breaks and quotes (here the program's own directory
// and the Command Line) stay inside their quoted field: no forged event.
TEST(ServerLog, AForgedValueStaysOnItsLineQuoted) {
    // The text looks just like the beginning of a genuine connect event, so one unescaped line
    // break before it would be enough to fake one.
    const std::string forged = "connect from=6.6.6.6:1 node=1";
    ServerProcess server(VORNTELSRV, "x\r\n" + forged);
    const auto port = testing_support::freePort();
    // Only a CR is used here, since an LF would end the line in the settings file. The single
    // quotes keep the whole text, spaces and double quote included, as one word.
    server.writeSettings(
        ServerProcess::settingsText(port, 3, 2, "", "'no-such\r" + forged + "\"' %N %H"));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting);
    const auto failed = waitForEvent(server, std::regex("^bbs-fail "));
    ASSERT_TRUE(failed) << server.standardError();
    // The line break must appear as the four characters \x0d and the inner quote as \", before the
    // quote that closes the field.
    EXPECT_NE(failed->find(" word=\"no-such\\x0d" + forged + "\\\"\""), std::string::npos)
        << *failed;

    const std::string errors = server.standardError();
    for (const std::string& line : testing_support::splitLines(errors)) {
        EXPECT_TRUE(std::regex_match(line, testing_support::logLineForm())) << line;
    }
    EXPECT_EQ(errors.find('\r'), std::string::npos);
    const auto events = logEvents(errors);
    EXPECT_EQ(indexOf(events, std::regex("^connect from=6")), -1) << joined(events);
    // The start event comes first and quotes the settings path, whose folder name carries both CR
    // and LF; they must show as \x0d\x0a.
    EXPECT_NE(events.front().find(" settings=\"" + server.dir().string() + "/x\\x0d\\x0a" + forged +
                                  "/VornTelSrv.INI\""),
              std::string::npos)
        << events.front();
}

}  // namespace
