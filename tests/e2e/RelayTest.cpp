// The Telnet port behind real relays (HAProxy, nginx's stream module) that
// send a PROXY protocol header: the built program names the caller, not the
// relay; a header from anyone else is the caller's own bytes; a trusted relay
// whose header is slow, too long or broken is closed and logged.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "e2e/LogLines.h"
#include "e2e/RealRelays.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::RelayKind;
using testing_support::ServerProcess;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

class Relayed : public testing::Test {
protected:
    // extra: more settings after [config] and [relays].
    void StartServer(const std::string& extra = "") {
        Port = testing_support::freePort();
        Server.writeSettings(ServerProcess::settingsText(Port, 4, 2, Server.dir().string(),
                                                         std::string(RELAY_BBS) + " %N %H hold") +
                             "[relays]\r\ntrusted=" + testing_support::RelaySource + "\r\n" +
                             extra);
        ASSERT_TRUE(Server.startListening(Port)) << Server.standardError();
    }

    // Everything the server has logged, once it has closed.
    std::vector<std::string> StopServer() {
        Server.signal(SIGTERM);
        EXPECT_TRUE(Server.exited(15s));
        return testing_support::logEvents(Server.standardError());
    }

    static std::size_t Count(const std::vector<std::string>& Events, const std::string& Pattern) {
        const std::regex wanted(Pattern);
        return static_cast<std::size_t>(
            std::count_if(Events.begin(), Events.end(),
                          [&](const std::string& e) { return std::regex_search(e, wanted); }));
    }

    ServerProcess Server{VORNTELSRV};
    std::uint16_t Port = 0;
};

class ThroughRelay : public Relayed, public testing::WithParamInterface<RelayKind> {};

// The caller's own first line is drained and what it typed after it reaches
// the BBS, so the relay's header took exactly its own bytes. With its check,
// HAProxy probes the server every 100 ms throughout (the BBS alone waits
// 300 ms for the caller's pause), and the probes leave no trace.
TEST_P(ThroughRelay, TheLogNamesTheCallerAndItsFirstLineStaysItsOwn) {
    if (!testing_support::relayInstalled(GetParam())) {
        GTEST_SKIP()
            << "needs haproxy, nginx and libnginx-mod-stream (scripts/install-deps.sh test)";
    }
    StartServer();
    testing_support::RealRelay relay(GetParam(), Server.dir() / "relay", Port);
    ASSERT_TRUE(relay.started()) << relay.output();

    platform::UniqueFd caller = testing_support::connectCallerFrom("127.0.0.2", relay.port());
    const std::string callerAddress = testing_support::localAddressOf(caller.get());
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size()), Greeting);
    testing_support::sendAll(caller.get(), "first line\r\nfor the BBS\r\n");
    EXPECT_EQ(testing_support::readUntil(caller.get(), "]\r\n"),
              "BBS 1\r\ngot[for the BBS\r\n]\r\n")
        << relay.output();
    caller.reset();
    relay.stop();

    const std::vector<std::string> events = StopServer();
    EXPECT_EQ(Count(events, "^connect from=" + callerAddress + " node=1$"), 1u)
        << Server.standardError();
    EXPECT_EQ(Count(events, "^drain from=" + callerAddress + " node=1 ended=line bytes=12$"), 1u);
    EXPECT_EQ(Count(events, "^connect "), 1u) << Server.standardError();
    // The relay itself is never a caller, and its health checks say nothing.
    EXPECT_EQ(Count(events, "127\\.0\\.0\\.3"), 0u) << Server.standardError();
    EXPECT_EQ(Count(events, "^(relay-header|gone|bbs-start node=2)"), 0u) << Server.standardError();
}

INSTANTIATE_TEST_SUITE_P(Relays, ThroughRelay,
                         testing::Values(RelayKind::HaproxyV1, RelayKind::HaproxyV2,
                                         RelayKind::HaproxyV2Checked, RelayKind::Nginx),
                         [](const auto& info) { return testing_support::relayName(info.param); });

TEST_F(Relayed, AHeaderFromAnAddressNotTrustedIsTheCallersOwnBytes) {
    StartServer();
    const std::string header = "PROXY TCP4 203.0.113.9 127.0.0.1 4711 23\r\n";
    platform::UniqueFd caller = testing_support::connectCallerFrom("127.0.0.2", Port);
    const std::string callerAddress = testing_support::localAddressOf(caller.get());
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size()), Greeting);
    testing_support::sendAll(caller.get(), "\r\n" + header);
    EXPECT_EQ(testing_support::readUntil(caller.get(), "]\r\n"),
              "BBS 1\r\ngot[" + header + "]\r\n");
    caller.reset();

    const std::vector<std::string> events = StopServer();
    EXPECT_EQ(Count(events, "^connect from=" + callerAddress + " node=1$"), 1u)
        << Server.standardError();
    EXPECT_EQ(Count(events, "203\\.0\\.113\\.9"), 0u) << Server.standardError();
}

// The trusted address itself sends what a relay in trouble would.
struct TBadHeader {
    const char* Name;
    std::string Bytes;
    const char* Logged;  // the relay-header line after from=...
};

class BadHeader : public Relayed, public testing::WithParamInterface<TBadHeader> {};

TEST_P(BadHeader, FromATrustedRelayIsClosedBeforeTheGreetingAndLogged) {
    StartServer();
    platform::UniqueFd relay =
        testing_support::connectCallerFrom(testing_support::RelaySource, Port);
    const std::string relayAddress = testing_support::localAddressOf(relay.get());
    testing_support::sendAll(relay.get(), GetParam().Bytes);
    // The slow one is given its 5 s in full.
    EXPECT_TRUE(testing_support::endsUnanswered(relay.get(), 15000));
    const auto logged = testing_support::waitForEvent(Server, std::regex("^relay-header "));
    ASSERT_TRUE(logged.has_value()) << Server.standardError();
    EXPECT_EQ(*logged, "relay-header from=" + relayAddress + " " + GetParam().Logged);

    const std::vector<std::string> events = StopServer();
    EXPECT_EQ(Count(events, "^(connect|bbs-start|refused|busy) "), 0u) << Server.standardError();
}

INSTANTIATE_TEST_SUITE_P(
    Relays, BadHeader,
    testing::Values(
        TBadHeader{"Slow", "PROXY TCP4 192.0.2.7 ", "reason=slow version=1 bytes=21"},
        TBadHeader{"TooLong", "PROXY TCP4 " + std::string(120, '1') + "\r\n",
                   "reason=bad version=1 bytes=0 problem=\"no CR LF within 107 bytes\""},
        TBadHeader{"NoHeader", "hello\r\n",
                   "reason=bad version=0 bytes=0 problem=\"no PROXY protocol header\""},
        TBadHeader{"V2TooLong",
                   std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\xff\xff", 16) + std::string(64, 'x'),
                   "reason=bad version=2 bytes=0 problem=\"longer than 1040 bytes\""}),
    [](const auto& info) { return std::string(info.param.Name); });

// The trusted address itself sends what relays send: the caller the header
// names is logged in one form, and a relay's own connection says nothing.
struct TNamed {
    const char* Name;
    std::string Header;
    const char* Logged;  // the connect line; empty: closed before the greeting, unlogged
};

class NamedCaller : public Relayed, public testing::WithParamInterface<TNamed> {};

TEST_P(NamedCaller, IsTheCallerInTheLog) {
    StartServer();
    platform::UniqueFd relay =
        testing_support::connectCallerFrom(testing_support::RelaySource, Port);
    testing_support::sendAll(relay.get(), GetParam().Header + "\r\n");
    const std::string logged = GetParam().Logged;
    if (logged.empty()) {
        EXPECT_TRUE(testing_support::endsUnanswered(relay.get(), 10000));
    } else {
        EXPECT_EQ(testing_support::readUntil(relay.get(), "BBS 1\r\n"), Greeting + "BBS 1\r\n");
    }
    relay.reset();
    const std::vector<std::string> events = StopServer();
    EXPECT_EQ(Count(events, "^connect "), logged.empty() ? 0u : 1u) << Server.standardError();
    if (!logged.empty()) {
        EXPECT_EQ(Count(events, "^" + logged + "$"), 1u) << Server.standardError();
    }
    EXPECT_EQ(Count(events, "127\\.0\\.0\\.3|relay-header"), 0u) << Server.standardError();
}

INSTANTIATE_TEST_SUITE_P(
    Relays, NamedCaller,
    testing::Values(TNamed{"Ipv6Caller", "PROXY TCP6 2001:db8::7 2001:db8::1 4711 23\r\n",
                           "connect from=\\[2001:db8::7\\]:4711 node=1"},
                    TNamed{"Ipv4InIpv6Form",
                           "PROXY TCP6 ::ffff:192.0.2.7 ::ffff:192.0.2.1 4711 23\r\n",
                           "connect from=192\\.0\\.2\\.7:4711 node=1"},
                    TNamed{"V1Unknown", "PROXY UNKNOWN\r\n", ""},
                    TNamed{"V2Local", std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// After the header the caller it names is judged, as at accept; the relay is not.
TEST_F(Relayed, TheDefencesJudgeTheNamedCallerAndNeverTheRelay) {
    if (!testing_support::relayInstalled(RelayKind::HaproxyV1)) {
        GTEST_SKIP() << "needs haproxy (scripts/install-deps.sh test)";
    }
    testing_support::TemporaryDirectory lists{"relay-test"};
    testing_support::WriteBytes((lists.path() / "block.list").string(), "127.0.0.4\n");
    StartServer("[defences]\r\nblocklist=" + (lists.path() / "block.list").string() + "\r\n");
    testing_support::RealRelay relay(RelayKind::HaproxyV1, Server.dir() / "relay", Port);
    ASSERT_TRUE(relay.started()) << relay.output();

    platform::UniqueFd blocked = testing_support::connectCallerFrom("127.0.0.4", relay.port());
    const std::string blockedAddress = testing_support::localAddressOf(blocked.get());
    EXPECT_TRUE(testing_support::endsUnanswered(blocked.get(), 10000));
    platform::UniqueFd caller = testing_support::connectCallerFrom("127.0.0.2", relay.port());
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size()), Greeting);
    caller.reset();
    blocked.reset();
    relay.stop();

    const std::vector<std::string> events = StopServer();
    EXPECT_EQ(Count(events, "^refused from=" + blockedAddress + " reason=blocked$"), 1u)
        << Server.standardError();
    EXPECT_EQ(Count(events, "^refused "), 1u) << Server.standardError();
}

TEST_F(Relayed, CheckWarnsOfALoopbackRelay) {
    Server.writeSettings("[relays]\r\ntrusted=10.0.0.0/8, 127.0.0.3 nonsense\r\n");
    const std::optional<int> status = Server.run({"--check"});
    ASSERT_TRUE(status.has_value());
    const std::string out = Server.standardOutput();
    EXPECT_NE(out.find("value section=relays key=trusted used=10.0.0.0/8,127.0.0.3/32\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("warning trusted-relay network=127.0.0.3/32 reason=loopback"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("warning trusted-relay network=10."), std::string::npos) << out;
    EXPECT_NE(out.find("problem setting section=relays key=trusted file=\"nonsense\" "
                       "used=left-out reason=bad-value"),
              std::string::npos)
        << out;
}

}  // namespace
