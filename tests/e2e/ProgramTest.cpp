// The built program, started headless in a directory of its own, as a sysop runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

std::string relay(const char* extra = "") {
    return std::string(RELAY_BBS) + " %N %H" + extra;
}

// BBS processes still running work in the server's directory.
using testing_support::processesWorkingIn;

TEST(Program, GreetsTheCallerAndRunsItsBbs) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size()), Greeting);
    EXPECT_EQ(testing_support::readExactly(caller.get(), 7), "BBS 1\r\n");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
}

// Without standard streams, the server's own descriptors must not take their
// numbers: its messages would then go into its signal pipe or to a caller.
TEST(Program, StartedWithoutStandardStreamsServesAndClosesNormally) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay()));
    ASSERT_TRUE(server.startListening(port, true));
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(
                      "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd), error),
                  "/dev/null")
            << "descriptor " << fd;
    }
    for (int call = 0; call < 2; ++call) {
        auto caller = testing_support::connectCaller(port);
        testing_support::sendAll(caller.get(), "\r\n");
        EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "BBS 1\r\ngot[]\r\n");
    }
    EXPECT_FALSE(server.exited(500ms));
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST(Program, HandsOutNodesInOrderThenSaysBusy) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay(" hold")));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    std::vector<platform::UniqueFd> callers;
    for (int node = 1; node <= 3; ++node) {
        callers.push_back(testing_support::connectCaller(port));
        testing_support::sendAll(callers.back().get(), "\r\n");
        EXPECT_EQ(testing_support::readExactly(callers.back().get(), Greeting.size() + 7),
                  Greeting + "BBS " + std::to_string(node) + "\r\n");
    }
    auto refused = testing_support::connectCaller(port);
    EXPECT_EQ(testing_support::readUntilEnd(refused.get()), Greeting + "BUSY\r\n");
}

TEST(Program, WithoutSettingsFileListensOnPort23AndWritesTheDefaults) {
    const testing_support::LowPortLock lock;
    if (testing_support::accepts(23)) {
        GTEST_SKIP() << "port 23 is taken on this machine";
    }
    ServerProcess server(VORNTELSRV);
    if (!server.startListening(23)) {
        GTEST_SKIP() << "port 23 cannot be bound here: " << server.standardError();
    }
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_EQ(server.settings(),
              "[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
              "commandline=\r\n");
}

TEST(Program, SavesClampedValuesAndKeepsOtherLines) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        "; sysop's notes\r\n[other]\r\nkey=value\r\n\r\n[config]\r\nport=" + std::to_string(port) +
        "\r\nmaxconn=5000\r\nvisibility=5\r\nextra=kept\r\n"
        "workingdir=/srv/my bbs\r\ncommandline=bbs -n %N -h %H\r\n");
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(
        server.settings(),
        "; sysop's notes\r\n[other]\r\nkey=value\r\n\r\n[config]\r\nport=" + std::to_string(port) +
            "\r\nmaxconn=1024\r\nvisibility=-1\r\nextra=kept\r\n"
            "workingdir=/srv/my bbs\r\ncommandline=bbs -n %N -h %H\r\n");
}

TEST(Program, FailedBindIsReportedAndTheSettingsAreStillWritten) {
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 4), 0);
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);

    ServerProcess server(VORNTELSRV);
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, "", relay()));
    std::filesystem::remove(server.settingsPath());
    server.writeSettings("[config]\r\nport=" + std::to_string(port) + "\r\n");
    server.start();
    ASSERT_TRUE(server.exited(15s));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_NE(server.standardError().find("Error: Could Not Bind To Port " + std::to_string(port)),
              std::string::npos)
        << server.standardError();
    EXPECT_EQ(server.settings(), "[config]\r\nport=" + std::to_string(port) +
                                     "\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
                                     "commandline=\r\n");
    // The caller the holder accepts is ours: the server never took one.
    EXPECT_EQ(testing_support::readExactly(holder.get(), 1, 0), "");
}

class CloseRequest : public testing::TestWithParam<int> {};

// Callers online do not hold up a close: every BBS is ended, every stream
// ends, and the settings are saved.
TEST_P(CloseRequest, EndsEveryCallerQuicklyAndSavesTheSettings) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay(" hold")));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    std::vector<platform::UniqueFd> callers;
    for (int node = 1; node <= 3; ++node) {
        callers.push_back(testing_support::connectCaller(port));
        testing_support::sendAll(callers.back().get(), "\r\n");
        ASSERT_EQ(testing_support::readExactly(callers.back().get(), Greeting.size() + 7 + 7),
                  Greeting + "BBS " + std::to_string(node) + "\r\ngot[]\r\n");
    }
    ASSERT_EQ(processesWorkingIn(server.dir()), 3);
    const auto asked = std::chrono::steady_clock::now();
    server.signal(GetParam());
    for (auto& caller : callers) {
        EXPECT_TRUE(testing_support::streamEnds(caller.get(), 5000));
    }
    ASSERT_TRUE(server.exited(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_EQ(processesWorkingIn(server.dir()), 0);
    EXPECT_EQ(server.settings(),
              ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay(" hold")));
}

INSTANTIATE_TEST_SUITE_P(Signals, CloseRequest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
