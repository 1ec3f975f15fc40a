// The defences for IPv6 callers through the built program: several addresses
// of one /64 are one subscriber to the limit and the ban, and a list holds
// IPv6 networks. The addresses live on the loopback interface of a network
// namespace that the test makes, where the server runs and the callers call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "e2e/Commands.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

// Builds a network namespace with addresses from three /64 networks, runs the server inside it and
// calls from chosen addresses to see who is served, refused or banned. NetNamespace makes the
// addresses and the callers' sockets; Ipv6Defences::Start() writes the settings with the test's
// own defence lines and launches the server there, so it must precede any call. The tests then
// check what the caller reads and what the log says. The web test needs no namespace: it calls
// over IPv4 loopback and names an IPv6 browser in a header.
const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";
// Must be among the addresses that NetNamespace adds, since the server listens on it.
const std::string ServerAddress = "2001:db8::1";

// A network namespace with addresses of 2001:db8::/64 and 2001:db8:0:1::/64
// on its loopback interface; deleted with the object.
class NetNamespace {
public:
    // A failed command throws nothing; it leaves FMade false.
    NetNamespace() {
        // The pid keeps names apart between test processes that run at once, the counter between
        // objects of one process.
        static std::atomic<int> count{0};
        FName = "vorntelsrv-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
        // The loopback interface of a new namespace starts down and carries no traffic until it is
        // set up.
        FMade = Run({"ip", "netns", "add", FName}) &&
                Run({"ip", "-n", FName, "link", "set", "lo", "up"});
        for (const char* address : {"2001:db8::1", "2001:db8::a", "2001:db8::b", "2001:db8::c",
                                    "2001:db8::d", "2001:db8:0:1::a", "2001:db8:0:2::5"}) {
            // After a first failure no further command runs. Each address is added alone, as a
            // /128; nodad leaves out duplicate address detection, during which a new address
            // cannot be bound.
            FMade = FMade && Run({"ip", "-n", FName, "addr", "add", std::string(address) + "/128",
                                  "dev", "lo", "nodad"});
        }
    }
    // Does not ask FMade, because the namespace may exist although a later step failed.
    ~NetNamespace() {
        if (!FName.empty()) {
            Run({"ip", "netns", "del", FName});
        }
    }
    // A copy would delete the namespace while the other object still uses it.
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool Made() const { return FMade; }
    const std::string& Name() const { return FName; }

    // An IPv6 caller from the address in the namespace, connected to the server.
    platform::UniqueFd Call(const std::string& From, std::uint16_t Port) const {
        // setns() moves only the calling thread, so the test's own thread stays where it was. A
        // socket belongs to the namespace it was created in, so the bind and connect below can run
        // outside. A failure leaves `caller` invalid and is thrown after the join, since an
        // exception leaving the thread would end the whole test program.
        platform::UniqueFd caller;
        // A thread of its own enters the namespace; the socket stays there.
        std::thread([&] {
            // `ip netns add` puts a handle for the namespace under this path.
            const platform::UniqueFd space(
                ::open(("/run/netns/" + FName).c_str(), O_RDONLY | O_CLOEXEC));
            if (space.valid() && ::setns(space.get(), CLONE_NEWNET) == 0) {
                caller.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            }
        }).join();
        if (!caller.valid()) {
            throw std::runtime_error("no socket in the namespace");
        }
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, From.c_str(), &local.sin6_addr);
        sockaddr_in6 server{};
        server.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, ServerAddress.c_str(), &server.sin6_addr);
        server.sin6_port = htons(Port);
        // Binding first fixes the address the server sees; otherwise the kernel would choose one.
        // The local port stays 0, so it picks a free one.
        if (::bind(caller.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(caller.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            throw std::runtime_error("call from " + From);
        }
        return caller;
    }

private:
    static bool Run(const std::vector<std::string>& Words) {
        return testing_support::runCommand(Words).exitCode == 0;
    }

    std::string FName;
    bool FMade = false;
};

class Ipv6Defences : public testing::Test {
protected:
    void Start(const std::string& DefenceLines) {
        if (!FSpace.Made()) {
            GTEST_SKIP() << "cannot make a network namespace with IPv6 addresses (needs root "
                            "or CAP_NET_ADMIN, and iproute2)";
        }
        FPort = testing_support::freePort();
        // ip replaces itself with the server after entering the namespace, so the signal in
        // TearDown reaches the server itself.
        FServer.setLauncher({"/usr/sbin/ip", "netns", "exec", FSpace.Name()});
        // Eight connections are more than any of these tests makes, so a refusal comes from a
        // defence and not from a full server. DefenceLines land in the last section and must bring
        // their own line ends.
        FServer.writeSettings(ServerProcess::settingsText(FPort, 8, 2, FServer.dir().string(),
                                                          std::string(RELAY_BBS) + " %N %H hold") +
                              "[listen]\r\naddresses=" + ServerAddress + "\r\n[defences]\r\n" +
                              DefenceLines);
        ASSERT_TRUE(FServer.startListening(FPort)) << FServer.standardError();
    }

    void TearDown() override {
        // The server may never have started, and a pid of 0 or less must not be signalled.
        if (FServer.pid() > 0) {
            FServer.signal(SIGTERM);
            EXPECT_TRUE(FServer.exited(10s));
        }
    }

    // Greeted, and on a node: the relay BBS names it. The caller stays on.
    bool Served(platform::UniqueFd& Caller) {
        testing_support::sendAll(Caller.get(), "\r\n");
        // rfind() with position 0 tests for a prefix: the BBS's text must follow the greeting
        // directly, so a caller told BUSY does not count as served.
        return testing_support::readUntil(Caller.get(), "BBS ").rfind(Greeting + "BBS ", 0) == 0;
    }

    std::string WaitForLog(const std::string& Pattern) {
        return testing_support::waitForLog(FServer, std::regex(Pattern));
    }

    // Declared before FServer so that it is destroyed after it: the namespace outlives the server
    // running in it.
    NetNamespace FSpace;
    ServerProcess FServer{VORNTELSRV};
    std::uint16_t FPort = 0;
};

TEST_F(Ipv6Defences, TheLimitCountsOneSlash64AsOneAddress) {
    Start("peraddress=2\r\n");
    // The callers stay in scope to the end of the test, as a closed call would give its place back
    // to the /64.
    auto First = FSpace.Call("2001:db8::a", FPort);
    auto Second = FSpace.Call("2001:db8::b", FPort);
    EXPECT_TRUE(Served(First));
    EXPECT_TRUE(Served(Second));
    auto Third = FSpace.Call("2001:db8::c", FPort);
    // The whole stream is compared: a caller over the limit is greeted, told BUSY and closed,
    // unlike a banned or blocked one, which gets no answer.
    EXPECT_EQ(testing_support::readUntilEnd(Third.get()), Greeting + "BUSY\r\n");
    auto Neighbour = FSpace.Call("2001:db8:0:1::a", FPort);  // another /64
    EXPECT_TRUE(Served(Neighbour));
    const std::string Log = WaitForLog("refused from=\\[2001:db8::c\\]:\\d+ reason=over-limit");
    EXPECT_TRUE(
        std::regex_search(Log, std::regex("refused from=\\[2001:db8::c\\]:\\d+ reason=over-limit .*"
                                          "network=2001:db8::/64")))
        << Log;
    // The first two called at once: either may have node 1.
    EXPECT_TRUE(std::regex_search(Log, std::regex("connect from=\\[2001:db8::a\\]:\\d+ node=[12]")))
        << Log;
}

TEST_F(Ipv6Defences, ConnectsFromSeveralAddressesOfOneSlash64BanItWhole) {
    Start("banconnects=3\r\nbanwithin=30\r\nbanfor=60\r\n");
    // Each call closes at the end of its pass, yet still counts, because the ban goes by connects
    // made and not by calls open. Waiting for the greeting makes sure the server has taken the
    // call before the next one.
    for (const char* from : {"2001:db8::a", "2001:db8::b"}) {
        auto Caller = FSpace.Call(from, FPort);
        EXPECT_EQ(testing_support::readExactly(Caller.get(), Greeting.size()), Greeting) << from;
    }
    {
        // The third connect within 30 seconds reaches banconnects=3 and is itself left unanswered.
        auto Third = FSpace.Call("2001:db8::c", FPort);
        EXPECT_TRUE(testing_support::endsUnanswered(Third.get()));
    }
    {
        auto Banned = FSpace.Call("2001:db8::d", FPort);  // not yet seen, but in the /64
        EXPECT_TRUE(testing_support::endsUnanswered(Banned.get()));
    }
    auto Neighbour = FSpace.Call("2001:db8:0:1::a", FPort);
    EXPECT_TRUE(Served(Neighbour));
    // The seconds=30 in this line is banwithin, not the ban's length of 60.
    const std::string Log = WaitForLog("ban from=2001:db8::/64 connects=3 seconds=30 until=");
    EXPECT_NE(Log.find("ban from=2001:db8::/64 connects=3"), std::string::npos) << Log;
}

TEST_F(Ipv6Defences, ABlockListHoldsAnIpv6Network) {
    // Written before Start(), so that the list is there when the server starts. The settings name
    // it without a directory.
    std::ofstream(FServer.dir() / "block.list") << "2001:db8:0:2::/64\n";
    Start("blocklist=block.list\r\n");
    {
        auto Blocked = FSpace.Call("2001:db8:0:2::5", FPort);
        EXPECT_TRUE(testing_support::endsUnanswered(Blocked.get()));
    }
    // Lies in 2001:db8::/64, outside the listed 2001:db8:0:2::/64, so the list must not touch it.
    auto Other = FSpace.Call("2001:db8::a", FPort);
    EXPECT_TRUE(Served(Other));
    const std::string Log = WaitForLog("refused from=\\[2001:db8:0:2::5\\]:\\d+ reason=blocked");
    EXPECT_TRUE(std::regex_search(
        Log, std::regex("refused from=\\[2001:db8:0:2::5\\]:\\d+ reason=blocked")))
        << Log;
}

// A browser's IPv6 address that a trusted web proxy names is one caller to the
// limit and the ban, whatever address the proxy itself calls from.
TEST(Ipv6WebDefences, ABrowserNamedByATrustedProxyIsHeldByTheLimitAndTheBan) {
    ServerProcess server(VORNTELSRV);
    const std::uint16_t port = testing_support::freePort();
    // The web callers use a port of their own; the first port serves to tell that the server is
    // up.
    const std::uint16_t webPort = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 8, 2, server.dir().string(),
                                                     std::string(RELAY_BBS) + " %N %H hold") +
                         "[web]\r\nport=" + std::to_string(webPort) +
                         "\r\ntrustedproxies=127.0.0.2\r\n[defences]\r\nperaddress=2\r\n"
                         "banconnects=5\r\nbanwithin=60\r\nbanfor=60\r\n");
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    std::vector<platform::UniqueFd> held;
    int served = 0;
    // With peraddress=2 and banconnects=5, calls 1 and 2 are served, call 3 finds both places
    // taken, and call 5 brings the ban, which call 6 then meets.
    for (int call = 0; call < 6; ++call) {
        platform::UniqueFd proxy = testing_support::connectFrom("127.0.0.2", webPort);
        const std::string head =
            testing_support::upgrade(proxy.get(), "X-Forwarded-For: 2001:db8::2\r\n");
        // The 101 reply only accepts the upgrade; text from the BBS must follow before the call
        // counts as served.
        if (head.find(" 101 ") != std::string::npos &&
            testing_support::readServerData(proxy.get(), "BBS ").find("BBS ") !=
                std::string::npos) {
            ++served;
        }
        held.push_back(std::move(proxy));  // a served caller stays on
    }
    EXPECT_EQ(served, 2);
    // The port is logged as 0, since the header names an address without one.
    EXPECT_TRUE(testing_support::waitForEvent(
        server, std::regex("^refused from=\\[2001:db8::2\\]:0 .*reason=over-limit.* "
                           "network=2001:db8::/64")))
        << server.standardError();
    EXPECT_TRUE(
        testing_support::waitForEvent(server, std::regex("^ban from=2001:db8::/64 connects=5 ")))
        << server.standardError();
    server.signal(SIGTERM);
    EXPECT_TRUE(server.exited(10s));
}

}  // namespace
