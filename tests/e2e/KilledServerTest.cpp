// The built program ended without its own shutdown, as by SIGKILL or a crash:
// its guardian ends every BBS and what the BBS started, so that no caller
// stays on a node that a restarted server would hand out again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::processesWorkingIn;
using testing_support::ServerProcess;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";
constexpr int Nodes = 3;

// Processes that run this program file: the server and its guardian.
std::vector<pid_t> processesRunning(const std::filesystem::path& program) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe == program) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}

pid_t guardianOf(const ServerProcess& server) {
    for (pid_t pid : processesRunning(server.dir() / "VornTelSrv")) {
        if (pid != server.pid()) {
            return pid;
        }
    }
    return -1;
}

// The state letter and the parent's pid, from "pid (name) S ppid ...".
std::pair<char, std::string> stateAndParent(pid_t pid) {
    const std::string stat = testing_support::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) {
        return {'X', ""};
    }
    const auto from = close + 4;
    return {stat[close + 2], stat.substr(from, stat.find(' ', from) - from)};
}

// Gone, or a zombie that its new parent has yet to reap.
bool hasEnded(pid_t pid) {
    const char state = stateAndParent(pid).first;
    return state == 'Z' || state == 'X';
}

// A server with every node taken by a caller online.
class KilledServer : public testing::Test {
protected:
    // mode: relay-bbs's last word; "keep" gives each BBS a child that keeps the socket.
    void startWithEveryNodeTaken(const std::string& mode, int processesPerCaller) {
        const auto port = testing_support::freePort();
        server.writeSettings(ServerProcess::settingsText(
            port, Nodes, 2, server.dir().string(), std::string(RELAY_BBS) + " %N %H " + mode));
        ASSERT_TRUE(server.startListening(port)) << server.standardError();
        for (int node = 1; node <= Nodes; ++node) {
            callers.push_back(testing_support::connectCaller(port));
            testing_support::sendAll(callers.back().get(), "\r\n");
            ASSERT_EQ(testing_support::readExactly(callers.back().get(), Greeting.size() + 7 + 7),
                      Greeting + "BBS " + std::to_string(node) + "\r\ngot[]\r\n");
        }
        ASSERT_TRUE(testing_support::waitUntil(
            [&] { return processesWorkingIn(server.dir()) == processesPerCaller * Nodes; }, 10s))
            << processesWorkingIn(server.dir()) << " processes work in the server's directory";
    }

    // Every node's BBS with a child that left its process group with the
    // caller's socket; their pids, so that the test can end them itself.
    void startWithEveryNodeEscaped() {
        ASSERT_NO_FATAL_FAILURE(startWithEveryNodeTaken("escape", 2));
        for (int node = 1; node <= Nodes; ++node) {
            const auto marker = server.dir() / ("escaped-" + std::to_string(node));
            ASSERT_TRUE(
                testing_support::waitUntil([&] { return std::filesystem::exists(marker); }, 10s));
            escaped.push_back(std::stoi(testing_support::readFile(marker.string())));
        }
    }

    // The escaped children outlive the server by design; the test ends them.
    void TearDown() override {
        for (const pid_t pid : escaped) {
            ::kill(pid, SIGKILL);
        }
    }

    // After a SIGKILL of the server, each caller sees its stream end though an
    // escaped child still holds the socket.
    void expectEveryStreamEndsAfterAKill() {
        server.signal(SIGKILL);
        ASSERT_TRUE(server.exited(5s));
        for (auto& caller : callers) {
            EXPECT_TRUE(testing_support::streamEnds(caller.get(), 5000));
        }
        for (const pid_t pid : escaped) {
            EXPECT_FALSE(hasEnded(pid)) << "the escaped child should still hold the socket";
        }
    }

    ServerProcess server{VORNTELSRV};
    std::vector<platform::UniqueFd> callers;
    std::vector<pid_t> escaped;
};

TEST_F(KilledServer, EndsTheStreamOfACallerWhoseBbsChildLeftItsGroup) {
    ASSERT_NO_FATAL_FAILURE(startWithEveryNodeEscaped());
    expectEveryStreamEndsAfterAKill();
}

TEST_F(KilledServer, AReplacedGuardianStillEndsTheStreamsOfCallsInProgress) {
    ASSERT_NO_FATAL_FAILURE(startWithEveryNodeEscaped());
    const pid_t first = guardianOf(server);
    ASSERT_GT(first, 0) << "no guardian runs beside the server";
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testing_support::waitForEvent(server, std::regex("^guardian-started pid=")))
        << server.standardError();
    expectEveryStreamEndsAfterAKill();
}

TEST_F(KilledServer, LeavesNoBbsNorItsChildrenAndEndsEveryCall) {
    ASSERT_NO_FATAL_FAILURE(startWithEveryNodeTaken("keep", 2));
    const pid_t guardian = guardianOf(server);
    ASSERT_GT(guardian, 0) << "no guardian runs beside the server";
    server.signal(SIGKILL);
    ASSERT_TRUE(server.exited(5s));
    const auto killed = std::chrono::steady_clock::now();
    for (auto& caller : callers) {
        EXPECT_TRUE(testing_support::streamEnds(caller.get(), 5000));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        5s - (std::chrono::steady_clock::now() - killed));
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return processesWorkingIn(server.dir()) == 0; }, left))
        << processesWorkingIn(server.dir()) << " BBS processes or children left";
    // Its work done, the guardian is gone too.
    EXPECT_TRUE(testing_support::waitUntil([&] { return hasEnded(guardian); }, 5s));
}

// The guardian holds nothing of the server's but its pipe and its channel (a
// caller's copy comes only with a BBS's start): no listening socket, no directory; it is not the
// server's child, and it ends with a normal close.
TEST_F(KilledServer, GuardianHoldsOnlyItsPipeAndEndsWithANormalClose) {
    ASSERT_NO_FATAL_FAILURE(startWithEveryNodeTaken("hold", 1));
    const pid_t guardian = guardianOf(server);
    ASSERT_GT(guardian, 0) << "no guardian runs beside the server";
    const std::string proc = "/proc/" + std::to_string(guardian);
    std::multiset<std::string> targets;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        targets.insert(target.rfind("pipe:", 0) == 0 ? "pipe"
                       : target.rfind("socket:", 0) == 0
                           ? "socket"
                           : fd.path().filename().string() + "=" + target);
    }
    // Each caller's copy besides the channel.
    EXPECT_EQ(targets,
              (std::multiset<std::string>{"0=/dev/null", "1=/dev/null", "2=/dev/null", "pipe",
                                          "socket", "socket", "socket", "socket"}));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    EXPECT_NE(stateAndParent(guardian).second, std::to_string(server.pid()));

    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_TRUE(testing_support::waitUntil([&] { return hasEnded(guardian); }, 5s));
}

// A guardian that someone kills is missed at once: its loss is logged as an
// error and a new guardian takes over the table, so the BBSes that ran before
// the loss still end with a later SIGKILL of the server.
TEST_F(KilledServer, ALostGuardianIsLoggedAndReplacedAndStillEndsEveryBbs) {
    ASSERT_NO_FATAL_FAILURE(startWithEveryNodeTaken("keep", 2));
    const pid_t first = guardianOf(server);
    ASSERT_GT(first, 0) << "no guardian runs beside the server";
    ::kill(first, SIGKILL);
    const auto lost = testing_support::waitForEvent(
        server, std::regex("^guardian-lost pid=" + std::to_string(first) + " "));
    ASSERT_TRUE(lost) << server.standardError();
    const auto started =
        testing_support::waitForEvent(server, std::regex("^guardian-started pid="));
    ASSERT_TRUE(started) << server.standardError();
    const pid_t second = std::stoi(started->substr(started->find('=') + 1));
    EXPECT_NE(second, first);
    EXPECT_EQ(guardianOf(server), second);

    server.signal(SIGKILL);
    ASSERT_TRUE(server.exited(5s));
    for (auto& caller : callers) {
        EXPECT_TRUE(testing_support::streamEnds(caller.get(), 5000));
    }
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return processesWorkingIn(server.dir()) == 0; }, 5s))
        << processesWorkingIn(server.dir()) << " BBS processes or children left";
    EXPECT_TRUE(testing_support::waitUntil([&] { return hasEnded(second); }, 5s));
}

// The server and its guardian killed in the same instant (as a kill of every
// process of the program does) leave their BBSes behind; the next start of
// the same installation ends them, and what they started, before it serves,
// logs each, and hands node 1 to a new caller with no old BBS on it.
TEST_F(KilledServer, ARestartEndsTheBbsesThatAKilledServerAndGuardianLeft) {
    ASSERT_NO_FATAL_FAILURE(startWithEveryNodeTaken("hold", 1));
    std::set<std::string> bbses;
    for (const std::string& event : testing_support::logEvents(server.standardError())) {
        std::smatch match;
        if (std::regex_search(event, match, std::regex("^bbs-start node=\\d+ pid=(\\d+) "))) {
            bbses.insert(match[1]);
        }
    }
    ASSERT_EQ(bbses.size(), static_cast<std::size_t>(Nodes)) << server.standardError();
    // Stopped first, so that the server cannot start a new guardian meanwhile.
    const pid_t guardian = guardianOf(server);
    ASSERT_GT(guardian, 0) << "no guardian runs beside the server";
    server.signal(SIGSTOP);
    ::kill(guardian, SIGKILL);
    server.signal(SIGKILL);
    ASSERT_TRUE(server.exited(5s));
    ASSERT_TRUE(testing_support::waitUntil([&] { return hasEnded(guardian); }, 5s));
    ASSERT_EQ(processesWorkingIn(server.dir()), Nodes) << "the BBSes should have been left";

    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, Nodes, 2, server.dir().string(),
                                                     std::string(RELAY_BBS) + " %N %H hold"));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    std::set<std::string> ended;
    for (const std::string& event : testing_support::logEvents(server.standardError())) {
        std::smatch match;
        if (std::regex_search(event, match, std::regex("^orphan-ended pid=(\\d+) server=\\d+ "))) {
            ended.insert(match[1]);
        }
    }
    EXPECT_EQ(ended, bbses) << server.standardError();
    for (auto& caller : callers) {
        EXPECT_TRUE(testing_support::streamEnds(caller.get(), 5000));
    }
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return processesWorkingIn(server.dir()) == 0; }, 5s))
        << processesWorkingIn(server.dir()) << " BBS processes left";

    const platform::UniqueFd caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size() + 7),
              Greeting + "BBS 1\r\n");
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return processesWorkingIn(server.dir()) == 1; }, 5s));
}

}  // namespace
