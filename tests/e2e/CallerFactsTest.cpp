// What a BBS learns of its caller from its environment, on each road, through
// the built program: the real caller's address, never a stale variable of the
// server's own environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "Callers.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

// The probe's "env NAME=value" lines, as a set of NAME=value.
std::set<std::string> EnvironmentOf(const std::string& Report) {
    std::set<std::string> entries;
    std::istringstream lines(Report);
    for (std::string line; std::getline(lines, line);) {
        // The server's mark (VORNTELSRV_SERVER) tells a later start whose BBS
        // this is; it is no fact of the caller's.
        if (line.rfind("env ", 0) == 0 && line.rfind("env VORNTELSRV_SERVER=", 0) != 0) {
            entries.insert(line.substr(4));
        }
    }
    return entries;
}

// A server whose BBS is the probe, started with stale facts of its own in its
// environment (as under tcpserver), which no BBS may see.
class CallerFacts : public ::testing::Test {
protected:
    void StartServer(const std::string& Extra) {
        Port = testing_support::freePort();
        server.setLauncher({"/usr/bin/env", "PROTO=STALE", "TCPREMOTEIP=192.0.2.99",
                            "TCP6REMOTEIP=2001:db8::99", "TCPREMOTEHOST=stale.example",
                            "VORNTELSRV_NODE=99"});
        server.writeSettings(
            ServerProcess::settingsText(Port, 3, 2, "",
                                        std::string(BBS_PROBE) + " " + Report.string() + " %H") +
            Extra);
        ASSERT_TRUE(server.startListening(Port)) << server.standardError();
    }

    void TearDown() override {
        server.signal(SIGTERM);
        EXPECT_TRUE(server.exited(10s));
    }

    ServerProcess server{VORNTELSRV};
    std::filesystem::path Report = server.dir() / "report";
    std::uint16_t Port = 0;
};

TEST_F(CallerFacts, TelnetCallerIsAnIpv4PeerNamedByItsOwnAddress) {
    StartServer("");
    auto caller = testing_support::connectCaller(Port);
    const std::string callerPort = std::to_string(testing_support::localPortOf(caller.get()));
    testing_support::sendAll(caller.get(), "\r\n");
    testing_support::readUntilEnd(caller.get());
    const std::string report = testing_support::readFile(Report);
    EXPECT_EQ(
        EnvironmentOf(report),
        (std::set<std::string>{"PROTO=TCP", "TCPREMOTEIP=127.0.0.1", "TCPREMOTEPORT=" + callerPort,
                               "TCPLOCALIP=127.0.0.1", "TCPLOCALPORT=" + std::to_string(Port),
                               "VORNTELSRV_NODE=1", "VORNTELSRV_TRANSPORT=telnet"}));
    EXPECT_NE(report.find("\npeer_family=AF_INET\n"), std::string::npos) << report;
}

// The browser's IPv6 address, as the trusted proxy names it; a proxy names no port.
TEST_F(CallerFacts, WebCallerThroughATrustedProxyIsTheBrowser) {
    const std::uint16_t webPort = testing_support::freePort();
    StartServer("[web]\r\nport=" + std::to_string(webPort) + "\r\ntrustedproxies=127.0.0.2\r\n");
    auto caller = testing_support::connectFrom("127.0.0.2", webPort);
    const std::string head =
        testing_support::upgrade(caller.get(), "X-Forwarded-For: 2001:db8::2\r\n");
    ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
    testing_support::readServerData(caller.get(), "hello from the probe");
    // The probe renames its report into place once it is whole, after its hello.
    ASSERT_TRUE(testing_support::waitUntil([&] { return std::filesystem::exists(Report); }, 10s));
    const std::string report = testing_support::readFile(Report);
    EXPECT_EQ(
        EnvironmentOf(report),
        (std::set<std::string>{"PROTO=TCP6", "TCPREMOTEIP=2001:db8::2", "TCP6REMOTEIP=2001:db8::2",
                               "TCPLOCALIP=127.0.0.1", "TCP6LOCALIP=127.0.0.1",
                               "TCPLOCALPORT=" + std::to_string(webPort),
                               "TCP6LOCALPORT=" + std::to_string(webPort), "VORNTELSRV_NODE=1",
                               "VORNTELSRV_TRANSPORT=web"}));
}

// A caller that a trusted relay names in its PROXY header is that caller for its
// BBS too, with the address it called: the relay is nobody's fact.
TEST_F(CallerFacts, RelayedCallerIsTheOneTheHeaderNames) {
    StartServer("[relays]\r\ntrusted=127.0.0.3\r\n");
    auto relay = testing_support::connectCallerFrom("127.0.0.3", Port);
    testing_support::sendAll(relay.get(), "PROXY TCP4 192.0.2.7 198.51.100.1 4711 2323\r\n\r\n");
    testing_support::readUntilEnd(relay.get());
    const std::string report = testing_support::readFile(Report);
    EXPECT_EQ(EnvironmentOf(report),
              (std::set<std::string>{"PROTO=TCP", "TCPREMOTEIP=192.0.2.7", "TCPREMOTEPORT=4711",
                                     "TCPLOCALIP=198.51.100.1", "TCPLOCALPORT=2323",
                                     "VORNTELSRV_NODE=1", "VORNTELSRV_TRANSPORT=telnet"}))
        << report;
}

}  // namespace
