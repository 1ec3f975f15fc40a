// A full-screen game from Debian on a node through vorn-door, played with real
// Telnet clients and OpenSSH's ssh in tmux: keys reach it without Enter, it
// draws at the window's size and again when the window changes, its TERM is
// the client's terminal type, and whichever way the call ends, neither the
// game nor the bridge is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "Callers.h"
#include "ChildChecks.h"
#include "e2e/LogLines.h"
#include "e2e/Reading.h"
#include "e2e/ServerProcess.h"
#include "e2e/SshCalls.h"
#include "e2e/TmuxTerminal.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;
using testing_support::TmuxTerminal;

namespace {

constexpr const char* kGame = "/usr/games/nethack-console";
constexpr auto kPatience = 30s;  // for things that take a second
constexpr int kColumns = 90;

// The caller's way in: the Telnet port, or the SSH port, whose relay speaks
// Telnet to the bridge for its caller.
enum class Road { Telnet, Ssh };

enum class Ending { CallerHangsUp, CallerKilled, ServerCloses, ServerKilled };

struct DoorCase {
    const char* name;
    const char* client;  // the program, which must be installed
    Road road;
    std::string command;  // "PORT" becomes the Telnet port, "SSH" the ssh call of the SSH port
    const char* term;     // the game's TERM, from the terminal type the client tells
    Ending ending;
};

void PrintTo(const DoorCase& c, std::ostream* os) {
    *os << c.name;
}

// The number in "pid=N" of the log's bbs-start line, once it is there.
pid_t bridgePid(const ServerProcess& server) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    const std::regex start("bbs-start node=1 pid=([0-9]+)");
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        const std::string log = server.standardError();
        if (std::regex_search(log, match, start)) {
            return std::stoi(match[1]);
        }
        std::this_thread::sleep_for(50ms);
    }
    return -1;
}

// The bridge's child: the game.
pid_t childOf(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

// A variable of the environment a process was started with.
std::string environmentOf(pid_t pid, const std::string& name) {
    std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
    for (std::string entry; std::getline(environment, entry, '\0');) {
        if (entry.starts_with(name + "=")) {
            return entry.substr(name.size() + 1);
        }
    }
    return {};
}

bool endsWithin(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!testing_support::processEnded(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One game at a time, across test processes: the games of one user share the
// game's lock files, and a game that ends as another starts can take away the
// new one's level file ("Cannot open file alock.0").
constexpr const char* kGameTurn = "/tmp/vorntelsrv-e2e-nethack.lock";

class Door : public testing::TestWithParam<DoorCase> {
protected:
    // First in, last out: held until the game and its terminal are gone.
    testing_support::TurnLock turn_{kGameTurn};
    // Whether the row of the window that shows the status line's second half
    // ("Dlvl:") is its last, as the game draws it in a window of fewer than 24 rows.
    bool statusOnLastRow(int rows) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            const auto shown = terminal.rows("game");
            if (static_cast<int>(shown.size()) >= rows && shown[rows - 1].starts_with("Dlvl:") &&
                shown[rows - 2].find(" St:") != std::string::npos) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // The turn counter on the status line, once one shows.
    int turn() {
        static const std::regex counter(" T:([0-9]+)");
        std::smatch match;
        const std::string shown = terminal.screen("game");
        std::string last;
        for (auto it = std::sregex_iterator(shown.begin(), shown.end(), counter);
             it != std::sregex_iterator(); ++it) {
            last = (*it)[1];
        }
        return last.empty() ? 0 : std::stoi(last);
    }

    TmuxTerminal terminal;
};

TEST_P(Door, NethackPlaysWithSingleKeysAtTheWindowsSize) {
    const DoorCase& c = GetParam();
    for (const char* program : {c.client, kGame, "/usr/bin/tmux"}) {
        if (::access(program, X_OK) != 0) {
            GTEST_SKIP() << "needs " << program << " (scripts/install-deps.sh test)";
        }
    }
    // The sysop's choice of the game's options: the turn counter on.
    ::setenv("NETHACKOPTIONS", "time", 1);
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const auto sshPort = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 2, 2, server.dir().string(),
                                                     std::string(VORN_DOOR) + " %H -- " + kGame) +
                         (c.road == Road::Ssh ? testing_support::sshSection(sshPort) : ""));
    ASSERT_TRUE(server.startListening(c.road == Road::Ssh ? sshPort : port))
        << server.standardError();

    std::string command = c.command;
    if (const auto at = command.find("PORT"); at != std::string::npos) {
        command.replace(at, 4, std::to_string(port));
    }
    if (const auto at = command.find("SSH"); at != std::string::npos) {
        command.replace(at, 3, testing_support::sshCommand(sshPort, server.dir() / "known_hosts"));
    }
    terminal.open("game", command, kColumns, 21);
    ASSERT_TRUE(terminal.shows("game", "Who are you?", kPatience)) << terminal.screen("game");
    const pid_t bridge = bridgePid(server);
    ASSERT_GT(bridge, 0) << server.standardError();
    const pid_t game = childOf(bridge);
    ASSERT_GT(game, 0);
    EXPECT_EQ(environmentOf(game, "TERM"), c.term);
    if (c.road == Road::Ssh) {
        EXPECT_TRUE(testing_support::waitForEvent(
            server, std::regex("^connect from=127\\.0\\.0\\.1:[0-9]+ node=1 transport=ssh$")))
            << server.standardError();
    }

    // A name of this test's own, since the game keeps one game per name.
    const std::string name = "door" + std::to_string(::getpid());
    const std::filesystem::path saved =
        "/var/games/nethack/save/" + std::to_string(::getuid()) + name + ".gz";
    terminal.typeLine("game", name);
    ASSERT_TRUE(terminal.shows("game", "Shall I pick", kPatience)) << terminal.screen("game");
    terminal.type("game", "y");  // one key, no Enter
    ASSERT_TRUE(terminal.shows("game", "Is this ok?", kPatience)) << terminal.screen("game");
    terminal.type("game", "y");
    ASSERT_TRUE(terminal.shows("game", "--More--", kPatience)) << terminal.screen("game");
    terminal.press("game", "Escape");
    ASSERT_TRUE(terminal.shows("game", "welcome to NetHack!", kPatience))
        << terminal.screen("game");
    ASSERT_TRUE(statusOnLastRow(21)) << terminal.screen("game");
    // The welcome may wait for a key of its own; Escape does nothing otherwise.
    terminal.press("game", "Escape");

    // Steps in every direction: from the start in a room, some lead somewhere,
    // and each step that does takes a turn.
    const int before = turn();
    ASSERT_GT(before, 0) << terminal.screen("game");
    terminal.type("game", "hjklyubn");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (turn() <= before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(turn(), before) << terminal.screen("game");

    terminal.resize("game", kColumns, 23);
    EXPECT_TRUE(statusOnLastRow(23)) << "redrawn at the new size:\n" << terminal.screen("game");

    switch (c.ending) {
        case Ending::CallerHangsUp:
            terminal.close("game");
            break;
        case Ending::CallerKilled:
            // The client vanishes without a word: the connection just closes.
            ASSERT_EQ(::kill(childOf(terminal.shellPid("game")), SIGKILL), 0);
            break;
        case Ending::ServerCloses:
            server.signal(SIGTERM);
            break;
        case Ending::ServerKilled:
            server.signal(SIGKILL);
            break;
    }
    // The game hears the hang-up of its terminal, saves and ends.
    EXPECT_TRUE(endsWithin(game, kPatience)) << "the game still runs";
    EXPECT_TRUE(endsWithin(bridge, kPatience)) << "the bridge still runs";
    EXPECT_TRUE(std::filesystem::exists(saved)) << saved;
    std::filesystem::remove(saved);
    if (c.ending == Ending::CallerHangsUp || c.ending == Ending::CallerKilled) {
        const auto logged = std::chrono::steady_clock::now() + kPatience;
        while (server.standardError().find("bbs-end node=1") == std::string::npos &&
               std::chrono::steady_clock::now() < logged) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_NE(
            server.standardError().find("bbs-end node=1 pid=" + std::to_string(bridge) + " exit=0"),
            std::string::npos)
            << server.standardError();
        // The node is free: the next caller gets it. That caller hangs up at
        // once, and its bridge's end is awaited, so that no game outlives the test.
        const std::string another = "node=1 pid=(?!" + std::to_string(bridge) + " )";
        auto next = testing_support::connectCaller(port);
        EXPECT_NE(testing_support::readUntilText(next.get(), "VornTelSrv").find("VornTelSrv"),
                  std::string::npos);
        EXPECT_TRUE(
            testing_support::waitForEvent(server, std::regex("^bbs-start " + another), kPatience))
            << server.standardError();
        next.reset();
        EXPECT_TRUE(
            testing_support::waitForEvent(server, std::regex("^bbs-end " + another), kPatience))
            << server.standardError();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nethack, Door,
    testing::Values(DoorCase{"DebianTelnetHangsUp", "/usr/bin/telnet", Road::Telnet,
                             "env TERM=xterm-256color telnet 127.0.0.1 PORT", "xterm-256color",
                             Ending::CallerHangsUp},
                    DoorCase{"DebianTelnetServerCloses", "/usr/bin/telnet", Road::Telnet,
                             "env TERM=xterm-256color telnet 127.0.0.1 PORT", "xterm-256color",
                             Ending::ServerCloses},
                    DoorCase{"DebianTelnetServerKilled", "/usr/bin/telnet", Road::Telnet,
                             "env TERM=xterm-256color telnet 127.0.0.1 PORT", "xterm-256color",
                             Ending::ServerKilled},
                    // PuTTY names its terminal xterm whatever TERM says.
                    DoorCase{"PlinkHangsUp", "/usr/bin/plink", Road::Telnet,
                             "plink -telnet -P PORT 127.0.0.1", "xterm", Ending::CallerHangsUp},
                    DoorCase{"PlinkServerCloses", "/usr/bin/plink", Road::Telnet,
                             "plink -telnet -P PORT 127.0.0.1", "xterm", Ending::ServerCloses},
                    DoorCase{"PlinkServerKilled", "/usr/bin/plink", Road::Telnet,
                             "plink -telnet -P PORT 127.0.0.1", "xterm", Ending::ServerKilled},
                    // ssh tells its TERM and size in its pty request, then each window change.
                    DoorCase{"OpenSshHangsUp", "/usr/bin/ssh", Road::Ssh,
                             "env TERM=xterm-color SSH", "xterm-color", Ending::CallerHangsUp},
                    DoorCase{"OpenSshKilled", "/usr/bin/ssh", Road::Ssh, "env TERM=xterm-color SSH",
                             "xterm-color", Ending::CallerKilled},
                    DoorCase{"OpenSshServerCloses", "/usr/bin/ssh", Road::Ssh,
                             "env TERM=xterm-color SSH", "xterm-color", Ending::ServerCloses},
                    DoorCase{"OpenSshServerKilled", "/usr/bin/ssh", Road::Ssh,
                             "env TERM=xterm-color SSH", "xterm-color", Ending::ServerKilled}),
    [](const testing::TestParamInfo<DoorCase>& info) { return info.param.name; });

}  // namespace
