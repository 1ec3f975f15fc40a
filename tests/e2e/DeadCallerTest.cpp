// A caller whose network vanishes (a phone off the air, a NAT that forgot the
// connection) must not hold its node: the caller here sits in a network
// namespace of its own behind a veth pair, and nftables there drops every
// packet once its BBS waits for input, so nothing ever answers again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "Callers.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;
using testing_support::waitForEvent;

namespace {

// 0 when the command ran and succeeded; its output goes to the test's own.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A namespace with one veth pair to ours: the peer end there, its own end
// here, addresses from the benchmarking range (198.18.0.0/15), which no real
// network uses, a /30 of its own for each test process.
class VanishingPeer {
public:
    VanishingPeer() {
        const unsigned id = static_cast<unsigned>(::getpid()) & 0x7fffU;
        name_ = "vorn-dead-" + std::to_string(::getpid());
        ours_ = "vdh" + std::to_string(id);
        theirs_ = "vdp" + std::to_string(id);
        const unsigned base = (198U << 24) | (18U << 16) | (id << 2);
        here_ = dotted(base + 1);
        there_ = dotted(base + 2);
        if (run("ip netns add " + name_) != 0) {
            problem_ = "cannot make a network namespace (needs root and ip from iproute2)";
            return;
        }
        made_ = true;
        const std::string in = "ip -n " + name_ + " ";
        if (run("ip link add " + ours_ + " type veth peer name " + theirs_ + " netns " + name_) !=
                0 ||
            run("ip addr add " + here_ + "/30 dev " + ours_) != 0 ||
            run("ip link set " + ours_ + " up") != 0 ||
            run(in + "addr add " + there_ + "/30 dev " + theirs_) != 0 ||
            run(in + "link set " + theirs_ + " up") != 0 || run(in + "link set lo up") != 0) {
            problem_ = "cannot make a veth pair into the namespace";
        }
        if (problem_.empty() && run("command -v nft") != 0) {
            problem_ = "nft (nftables) is missing";
        }
    }
    ~VanishingPeer() {
        if (made_) {
            run("ip netns del " + name_);  // takes the veth pair with it
        }
        std::remove(rulesPath().c_str());
    }

    const std::string& problem() const { return problem_; }
    const std::string& serverAddress() const { return here_; }

    // A connection from inside the namespace to ours.
    platform::UniqueFd connect(std::uint16_t port) const {
        platform::UniqueFd socket;
        std::thread inside([&] {
            // Only this thread enters the namespace, and ends there; the
            // socket belongs to the namespace it was made in.
            platform::UniqueFd space(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
            if (!space.valid() || ::setns(space.get(), CLONE_NEWNET) != 0) {
                return;
            }
            platform::UniqueFd made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, here_.c_str(), &address.sin_addr);
            if (::connect(made.get(), reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0) {
                socket = std::move(made);
            }
        });
        inside.join();
        return socket;
    }

    // From now on nothing passes in or out of the namespace.
    bool vanish() const {
        std::ofstream(rulesPath())
            << "table inet vanish {\n"
               "  chain in { type filter hook input priority 0; policy drop; }\n"
               "  chain out { type filter hook output priority 0; policy drop; }\n"
               "}\n";
        return run("ip netns exec " + name_ + " nft -f " + rulesPath()) == 0;
    }

private:
    static std::string dotted(unsigned address) {
        in_addr value{htonl(address)};
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &value, text, sizeof text);
        return text;
    }
    std::string rulesPath() const { return "/tmp/" + name_ + ".nft"; }

    std::string name_, ours_, theirs_, here_, there_, problem_;
    bool made_ = false;
};

TEST(DeadCaller, IsFoundDeadWithinTheTimeOutAndItsNodeAndBbsAreFreed) {
    const VanishingPeer peer;
    if (!peer.problem().empty()) {
        GTEST_SKIP() << peer.problem();
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    // One node: only a freed node lets the next caller in.
    server.writeSettings(ServerProcess::settingsText(port, 1, 2, server.dir().string(),
                                                     std::string(DEMO_BBS) + " %N %H") +
                         "[keepalive]\r\ntimeout=3\r\n");
    ASSERT_TRUE(server.startListening(port)) << server.standardError();

    platform::UniqueFd caller = peer.connect(port);
    ASSERT_TRUE(caller.valid()) << "cannot call from the namespace";
    ASSERT_EQ(::send(caller.get(), "\r\n", 2, MSG_NOSIGNAL), 2);
    const std::string seen = testing_support::readUntil(caller.get(), "Your choice", 15000);
    ASSERT_NE(seen.find("Your choice"), std::string::npos) << seen;
    ASSERT_TRUE(waitForEvent(server, std::regex("^bbs-start node=1 ")));

    ASSERT_TRUE(peer.vanish());
    // Three seconds of silence and unanswered probes; generous for a busy machine.
    const auto ended = waitForEvent(server, std::regex("^bbs-end node=1 "), 60s);
    ASSERT_TRUE(ended) << server.standardError();
    EXPECT_NE(ended->find("exit=0"), std::string::npos) << *ended;

    // The node is free again: the next caller is served on it, not told BUSY.
    platform::UniqueFd next = testing_support::connectCaller(port);
    ASSERT_EQ(::send(next.get(), "\r\n", 2, MSG_NOSIGNAL), 2);
    const std::string served = testing_support::readUntil(next.get(), "Your choice", 15000);
    EXPECT_NE(served.find("You are on node 1"), std::string::npos) << served;
    EXPECT_EQ(served.find("BUSY"), std::string::npos) << served;
}

}  // namespace
