// Two callers with Debian's telnet client in a terminal, on the built server
// serving the demo BBS: what a new sysop tries first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "Callers.h"
#include "LoopbackPair.h"
#include "e2e/ServerProcess.h"
#include "e2e/TmuxTerminal.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;
using testing_support::TmuxTerminal;

namespace {

TEST(TelnetSession, TwoCallersMeetOnTheWallAndSayGoodbye) {
    if (::access("/usr/bin/telnet", X_OK) != 0 || ::access("/usr/bin/tmux", X_OK) != 0) {
        GTEST_SKIP() << "needs telnet and tmux (scripts/install-deps.sh test)";
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 4, 2, server.dir().string(),
                                                     std::string(DEMO_BBS) + " %N %H"));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();

    TmuxTerminal terminal;
    const std::string telnet = "telnet 127.0.0.1 " + std::to_string(port);
    terminal.open("first", telnet);
    ASSERT_TRUE(terminal.shows("first", "(G) Goodbye")) << terminal.screen("first");
    const std::string first = terminal.screen("first");
    EXPECT_NE(first.find("VornTelSrv v2.00"), std::string::npos) << first;
    EXPECT_NE(first.find("You are on node 1,"), std::string::npos) << first;
    EXPECT_NE(first.find("(W) Who is online"), std::string::npos) << first;
    EXPECT_NE(first.find("(M) Message wall"), std::string::npos) << first;

    // The second caller comes while the first is still on.
    terminal.open("second", telnet);
    ASSERT_TRUE(terminal.shows("second", "(G) Goodbye")) << terminal.screen("second");
    EXPECT_NE(terminal.screen("second").find("You are on node 2,"), std::string::npos)
        << terminal.screen("second");

    const std::string message = "Greetings from the first caller";
    terminal.typeLine("first", "M");
    ASSERT_TRUE(terminal.shows("first", "Your message (Enter alone writes nothing):"))
        << terminal.screen("first");
    terminal.typeLine("first", message);
    ASSERT_TRUE(terminal.shows("first", "Your message is on the wall."))
        << terminal.screen("first");

    terminal.typeLine("second", "M");
    ASSERT_TRUE(terminal.shows("second", "Your message (Enter alone writes nothing):"))
        << terminal.screen("second");
    EXPECT_NE(terminal.screen("second").find("node 1: " + message), std::string::npos)
        << terminal.screen("second");
    terminal.typeLine("second", "");

    terminal.typeLine("second", "W");
    ASSERT_TRUE(terminal.shows("second", "(you)")) << terminal.screen("second");
    const std::string who = terminal.screen("second");
    EXPECT_NE(who.find("Node 1  127.0.0.1"), std::string::npos) << who;
    EXPECT_NE(who.find("Node 2  127.0.0.1"), std::string::npos) << who;

    for (const auto& [window, node] : {std::pair{"first", 1}, std::pair{"second", 2}}) {
        terminal.typeLine(window, "G");
        EXPECT_TRUE(terminal.shows(window, "Goodbye from node " + std::to_string(node) + "."))
            << terminal.screen(window);
        // The BBS ended, so the server ended the call, and telnet with it.
        EXPECT_TRUE(terminal.shows(window, "Connection closed by foreign host."))
            << terminal.screen(window);
        EXPECT_TRUE(terminal.shows(window, "[program ended]")) << terminal.screen(window);
    }

    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
}

struct ClientCase {
    const char* name;
    const char* program;
    std::string command;  // "PORT" becomes the server's port
};

void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

class TelnetClients : public testing::TestWithParam<ClientCase> {};

// Each client shows what its caller types exactly once: PuTTY, which asks for
// the BBS's echo as soon as it connects (which the server's drain swallows),
// as well as Debian's telnet, which answers the BBS's offer, and nc, which
// speaks no Telnet and echoes by itself.
TEST_P(TelnetClients, ShowTheCallersTypingOnce) {
    const ClientCase& c = GetParam();
    if (::access(c.program, X_OK) != 0 || ::access("/usr/bin/tmux", X_OK) != 0) {
        GTEST_SKIP() << "needs " << c.program << " and tmux (scripts/install-deps.sh test)";
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 2, 2, server.dir().string(),
                                                     std::string(DEMO_BBS) + " %N %H"));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    TmuxTerminal terminal;
    std::string command = c.command;
    command.replace(command.find("PORT"), 4, std::to_string(port));
    terminal.open("caller", command);
    ASSERT_TRUE(terminal.shows("caller", "Your choice (W, M or G):")) << terminal.screen("caller");
    terminal.typeLine("caller", "zebra");
    ASSERT_TRUE(terminal.shows("caller", "Unknown choice.")) << terminal.screen("caller");
    EXPECT_EQ(TmuxTerminal::occurrences(terminal.screen("caller"), "zebra"), 1)
        << terminal.screen("caller");
    terminal.typeLine("caller", "G");
    EXPECT_TRUE(terminal.shows("caller", "Goodbye from node 1.")) << terminal.screen("caller");
}

INSTANTIATE_TEST_SUITE_P(
    Demo, TelnetClients,
    testing::Values(ClientCase{"DebianTelnet", "/usr/bin/telnet", "telnet 127.0.0.1 PORT"},
                    ClientCase{"PuttyPlink", "/usr/bin/plink", "plink -telnet -P PORT 127.0.0.1"},
                    ClientCase{"Netcat", "/usr/bin/nc", "nc 127.0.0.1 PORT"}),
    [](const testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

// A caller whose client sends its first line and a choice in one write: the
// choice is the BBS's, however TCP split the bytes.
TEST(TelnetSession, AChoiceTypedAheadReachesTheDemoBbs) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 2, 2, server.dir().string(),
                                                     std::string(DEMO_BBS) + " %N %H"));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\nW\r\n");
    const std::string seen = testing_support::readUntil(caller.get(), "Who is online:");
    EXPECT_NE(seen.find("Who is online:"), std::string::npos) << seen;
}

}  // namespace
