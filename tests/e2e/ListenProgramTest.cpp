// Listen addresses through the built program: an IPv6 caller served where
// listed and refused where not, all or none at the start, and --check's probe
// of each address.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"
#include "platform/ListenSocket.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

// Starts the built server on loopback with generated settings, connects over IPv4 and IPv6, and
// compares what the callers receive with the event log and the report the probe BBS leaves behind.
// A test first writes its settings, built from the fixture's free port and report path, then
// starts the program and calls it. Tests that serve callers stop the server with SIGTERM and wait
// for its exit, while the bind-failure and --check tests expect the program to end by itself.
const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

// Port 0 lets the system pick a port, so the attempt cannot collide with one in use. The socket is
// dropped at once, and a ListenError is taken as "no"; another exception would pass through to the
// test.
bool HasIpv6Loopback() {
    try {
        platform::openListenSocket(*platform::parseIpAddress("::1"), 0, {});
        return true;
    } catch (const platform::ListenError&) {
        return false;
    }
}

class ListenProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before Port is set and keeps the test body from running, so a
        // machine without ::1 also skips the parts that call over IPv4.
        if (!HasIpv6Loopback()) {
            GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
        }
        Port = testing_support::freePort();
    }

    // Listen goes after the generated text unchanged, so it has to begin with its own section
    // header, as in "[listen]\r\naddresses=...". An empty string leaves the addresses to the
    // server's defaults.
    std::string Settings(const std::string& Listen) const {
        return ServerProcess::settingsText(Port, 3, 2, "",
                                           std::string(BBS_PROBE) + " " + Report.string() + " %H") +
               Listen;
    }

    ServerProcess server{VORNTELSRV};
    // Must stay below server: members are initialised in declaration order, and this one asks
    // server for its directory.
    std::filesystem::path Report = server.dir() / "report";
    std::uint16_t Port = 0;
};

TEST_F(ListenProgram, AListedIpv6CallerIsServedLoggedAndItsBbsSeesAnIpv6Peer) {
    server.writeSettings(Settings("[listen]\r\naddresses=127.0.0.1, ::1\r\n"));
    ASSERT_TRUE(server.startListening(Port)) << server.standardError();
    const std::string port = std::to_string(Port);
    // The pattern ends in $, so a third address after [::1] would fail the match. Dots and
    // brackets are escaped to stand for themselves.
    EXPECT_TRUE(testing_support::waitForEvent(
        server, std::regex("^listening port=" + port +
                           " nodes=3 visibility=Hidden addresses=127\\.0\\.0\\.1:" + port +
                           ",\\[::1\\]:" + port + "$")))
        << server.standardError();
    testing_support::Call call = testing_support::callTo("::1", Port);
    ASSERT_EQ(call.error, 0);
    // The system chose the caller's own port. Reading it here ties the log line and the probe's
    // report to this call.
    const std::string callerPort = std::to_string(testing_support::localPortOf(call.fd.get()));
    testing_support::sendAll(call.fd.get(), "\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(call.fd.get()), Greeting + "hello from the probe\r\n");
    EXPECT_TRUE(testing_support::waitForEvent(
        server, std::regex("^connect from=\\[::1\\]:" + callerPort + " node=1")))
        << server.standardError();
    const std::string report = testing_support::readFile(Report);
    // The peer is reported under both the TCP6 and the plain TCP variable names, so both are
    // looked for.
    for (const std::string& seen : std::vector<std::string>{
             std::string("peer_family=AF_INET6"), std::string("env PROTO=TCP6"),
             "env TCP6REMOTEIP=::1", "env TCPREMOTEIP=::1", "env TCP6REMOTEPORT=" + callerPort,
             "env TCP6LOCALPORT=" + std::to_string(Port)}) {
        // The newlines on both sides demand a whole line: "env TCPREMOTEIP=::1" is not satisfied
        // by a line ending in "::12".
        EXPECT_NE(report.find("\n" + seen + "\n"), std::string::npos) << seen << "\n" << report;
    }
    // Only the listed addresses listen.
    EXPECT_EQ(testing_support::callTo("127.0.0.2", Port).error, ECONNREFUSED);
    server.signal(SIGTERM);
    EXPECT_TRUE(server.exited(10s));
}

// The web port's own list: a browser on ::1 is served there, and its BBS
// learns the browser's address; the web port is not open on IPv4 then.
TEST_F(ListenProgram, TheWebPortListensWhereItsSectionSays) {
    const std::uint16_t webPort = testing_support::freePort();
    server.writeSettings(
        Settings("[web]\r\nport=" + std::to_string(webPort) + "\r\naddresses=::1\r\n"));
    ASSERT_TRUE(server.startListening(Port)) << server.standardError();
    EXPECT_EQ(testing_support::callTo("127.0.0.1", webPort).error, ECONNREFUSED);
    testing_support::Call browser = testing_support::callTo("::1", webPort);
    ASSERT_EQ(browser.error, 0);
    const std::string head = testing_support::upgrade(browser.fd.get());
    // The spaces keep 101 a separate word, the HTTP status for switching protocols, and not digits
    // inside some other field.
    ASSERT_NE(head.find(" 101 "), std::string::npos) << head;
    testing_support::readServerData(browser.fd.get(), "hello from the probe");
    // The probe renames its report into place once it is whole, after its hello.
    ASSERT_TRUE(testing_support::waitUntil([&] { return std::filesystem::exists(Report); }, 10s));
    const std::string report = testing_support::readFile(Report);
    // A bare braced list takes one element type, so the literals are wrapped as std::string to
    // match the concatenated last entry.
    for (const std::string& seen :
         {std::string("env PROTO=TCP6"), std::string("env TCPREMOTEIP=::1"),
          std::string("env VORNTELSRV_TRANSPORT=web"),
          "env TCP6LOCALPORT=" + std::to_string(webPort)}) {
        EXPECT_NE(report.find("\n" + seen + "\n"), std::string::npos) << seen << "\n" << report;
    }
    server.signal(SIGTERM);
    EXPECT_TRUE(server.exited(10s));
}

// Without [listen]: every IPv4 address, as always, and no IPv6 one.
TEST_F(ListenProgram, WithoutAListAnIpv6CallerIsRefused) {
    server.writeSettings(Settings(""));
    ASSERT_TRUE(server.startListening(Port)) << server.standardError();
    EXPECT_EQ(testing_support::callTo("::1", Port).error, ECONNREFUSED);
    // An address no setting mentions: an answer on it shows that the default covers more than
    // 127.0.0.1.
    testing_support::Call call = testing_support::callTo("127.0.0.2", Port);
    ASSERT_EQ(call.error, 0);
    EXPECT_EQ(testing_support::readExactly(call.fd.get(), Greeting.size()), Greeting);
    server.signal(SIGTERM);
    EXPECT_TRUE(server.exited(10s));
}

// One address taken ends the start with its cause and status 1, naming the address.
TEST_F(ListenProgram, AnAddressThatCannotBeBoundEndsTheStart) {
    const platform::UniqueFd holder =
        platform::openListenSocket(*platform::parseIpAddress("::1"), Port, {});
    server.writeSettings(Settings("[listen]\r\naddresses=127.0.0.1 ::1\r\n"));
    // Plain start, because this server is expected to exit instead of reaching the point where it
    // listens.
    server.start();
    ASSERT_TRUE(server.exited(15s));
    EXPECT_EQ(server.exitCode(), 1);
    const std::string errors = server.standardError();
    const std::string port = std::to_string(Port);
    EXPECT_NE(errors.find("Error: Could Not Bind To Port " + port + "\n"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find(" bind-failed port=" + port + " address=[::1]:" + port +
                          " error=\"Address already in use\""),
              std::string::npos)
        << errors;
    // One free address is not enough: no listening event may appear, even for 127.0.0.1.
    EXPECT_EQ(errors.find(" listening "), std::string::npos) << errors;
}

// Two things are wrong at once: ::1 is held and "no-address" does not parse. The bad entry is left
// out while the other two are still probed, and the status is 1, not the 3 that a busy port gives
// with otherwise good settings.
TEST_F(ListenProgram, CheckProbesEachAddress) {
    const platform::UniqueFd holder =
        platform::openListenSocket(*platform::parseIpAddress("::1"), Port, {});
    server.writeSettings(Settings("[listen]\r\naddresses=127.0.0.1 ::1 no-address\r\n"));
    EXPECT_EQ(server.run({"--check"}), 1);
    const std::string out = server.standardOutput();
    const std::string port = std::to_string(Port);
    for (const std::string& line : std::vector<std::string>{
             std::string("value section=listen key=addresses used=127.0.0.1,::1"),
             "problem setting section=listen key=addresses file=\"no-address\" used=left-out "
             "reason=bad-value",
             "port port=" + port + " address=127.0.0.1:" + port + " state=free",
             "port port=" + port + " address=[::1]:" + port + " state=in-use"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

}  // namespace
