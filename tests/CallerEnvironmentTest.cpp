// The caller's facts as a BBS's environment holds them, and the server's own
// variables of those names, which no BBS may inherit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nodes/CallerFacts.h"
#include "platform/ChildEnvironment.h"

namespace {

platform::SocketBinding Binding(std::string Peer, std::uint16_t PeerPort, std::string Local,
                                std::uint16_t LocalPort) {
    platform::SocketBinding binding;
    binding.peerAddress = std::move(Peer);
    binding.peerPort = PeerPort;
    binding.localAddress = std::move(Local);
    binding.localPort = LocalPort;
    return binding;
}

struct FactsCase {
    const char* Name;
    platform::SocketBinding Caller;
    const char* Transport;
    // Compared as a whole vector, so a missing, extra or reordered entry fails the case.
    std::vector<std::string> Facts;
};

class CallerFactsOf : public testing::TestWithParam<FactsCase> {};

TEST_P(CallerFactsOf, AreTcpserversNamesAndOurs) {
    const FactsCase& c = GetParam();
    // The 7 is the node number that every expected list repeats as VORNTELSRV_NODE=7.
    EXPECT_EQ(nodes::CallerFacts(c.Caller, c.Transport, 7), c.Facts);
    for (const std::string& fact : c.Facts) {
        // The text before the first '=' is the name: "TCPREMOTEPORT=4711" gives "TCPREMOTEPORT".
        // This ties the two functions together, since a fact whose name is not recognised would
        // not displace an inherited variable of the same name.
        EXPECT_TRUE(nodes::IsCallerFactName(fact.substr(0, fact.find('=')))) << fact;
    }
}

// Each case's Name becomes part of its test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Roads, CallerFactsOf,
    testing::Values(
        FactsCase{
            "Ipv4Telnet",
            Binding("192.0.2.7", 4711, "192.0.2.1", 23),
            "telnet",
            {"PROTO=TCP", "TCPREMOTEIP=192.0.2.7", "TCPREMOTEPORT=4711", "TCPLOCALIP=192.0.2.1",
             "TCPLOCALPORT=23", "VORNTELSRV_NODE=7", "VORNTELSRV_TRANSPORT=telnet"}},
        FactsCase{"Ipv6Telnet",
                  Binding("2001:db8::7", 4711, "2001:db8::1", 23),
                  "telnet",
                  {"PROTO=TCP6", "TCPREMOTEIP=2001:db8::7", "TCPREMOTEPORT=4711",
                   "TCPLOCALIP=2001:db8::1", "TCPLOCALPORT=23", "TCP6REMOTEIP=2001:db8::7",
                   "TCP6REMOTEPORT=4711", "TCP6LOCALIP=2001:db8::1", "TCP6LOCALPORT=23",
                   "VORNTELSRV_NODE=7", "VORNTELSRV_TRANSPORT=telnet"}},
        // A proxy names the browser's address but no port.
        FactsCase{"WebThroughAProxy",
                  Binding("203.0.113.5", 0, "127.0.0.1", 8080),
                  "web",
                  {"PROTO=TCP", "TCPREMOTEIP=203.0.113.5", "TCPLOCALIP=127.0.0.1",
                   "TCPLOCALPORT=8080", "VORNTELSRV_NODE=7", "VORNTELSRV_TRANSPORT=web"}}),
    [](const testing::TestParamInfo<FactsCase>& Info) { return std::string(Info.param.Name); });

TEST(CallerFactNames, AreTcpserversFamiliesAndOursOnly) {
    // Some of these, such as TCPREMOTEHOST and TCP6INTERFACE, appear in none of the expected lists
    // above, yet must be recognised so that an inherited one is dropped too.
    for (const char* name : {"PROTO", "TCPREMOTEIP", "TCPREMOTEHOST", "TCPREMOTEINFO", "TCPLOCALIP",
                             "TCPLOCALHOST", "TCP6REMOTEIP", "TCP6LOCALPORT", "TCP6INTERFACE",
                             "VORNTELSRV_NODE", "VORNTELSRV_TRANSPORT"}) {
        EXPECT_TRUE(nodes::IsCallerFactName(name)) << name;
    }
    // Near misses: PROTOCOL begins with PROTO, TCPX with TCP, and VORNTELSRV lacks the underscore,
    // so a loose prefix match would fail here.
    for (const char* name : {"PATH", "PROTOCOL", "TCP", "TCPX", "VORNTELSRV", "HOME"}) {
        EXPECT_FALSE(nodes::IsCallerFactName(name)) << name;
    }
}

// The server's own stale facts are dropped; the rest of its environment stays.
TEST(ChildEnvironment, DropsWhatItIsToldAndAddsTheFacts) {
    ::setenv("TCPREMOTEIP", "192.0.2.99", 1);
    ::setenv("VORN_KEPT_FOR_THE_TEST", "kept", 1);
    const std::vector<std::string> facts{"TCPREMOTEIP=192.0.2.7"};
    const std::vector<const char*> pointers =
        platform::childEnvironment(nodes::IsCallerFactName, facts);
    // Fatal, because back() and end() - 1 below are undefined on an empty vector.
    ASSERT_FALSE(pointers.empty());
    EXPECT_EQ(pointers.back(), nullptr);  // as the exec takes it
    // Copied into strings before the unsetenv calls, as the pointers may lead into the process's
    // own environment. The closing null is left out because a string cannot be built from it.
    const std::vector<std::string> environment(pointers.begin(), pointers.end() - 1);
    ::unsetenv("TCPREMOTEIP");
    ::unsetenv("VORN_KEPT_FOR_THE_TEST");
    const auto count = [&](const std::string& entry) {
        return std::count(environment.begin(), environment.end(), entry);
    };
    // Whole entries are compared, so exactly one means the new fact is present and not doubled.
    EXPECT_EQ(count("TCPREMOTEIP=192.0.2.7"), 1);
    EXPECT_EQ(count("TCPREMOTEIP=192.0.2.99"), 0);
    EXPECT_EQ(count("VORN_KEPT_FOR_THE_TEST=kept"), 1);
}

}  // namespace
