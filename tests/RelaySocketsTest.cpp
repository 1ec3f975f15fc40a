#include "web/RelaySockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"

using namespace std::chrono_literals;

namespace {

sockaddr_in Peer(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

sockaddr_in Local(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// Whether the kernel still keeps a TCP socket, in any state (TIME_WAIT
// among them), from local port From to remote port To on 127.0.0.1.
bool SocketRemains(std::uint16_t From, std::uint16_t To) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X 0100007F:%04X", From, To);
    while (std::getline(table, line)) {
        if (line.find(wanted) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// What a BBS does with a Telnet caller's socket works on a web caller's too.
TEST(RelaySockets, TheBbsGetsAConnectedTcpSocketWhosePeerIsTheRelay) {
    web::TRelayListener relays;
    web::TRelaySockets sockets = relays.Connect();
    const int bbs = sockets.Bbs.get();
    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(::getsockopt(bbs, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    const sockaddr_in peer = Peer(bbs);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(peer.sin_port, Local(sockets.Relay.get()).sin_port);
    const int one = 1;
    EXPECT_EQ(::setsockopt(bbs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    EXPECT_EQ(::setsockopt(bbs, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
    EXPECT_NE(::fcntl(bbs, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(sockets.Relay.get(), F_GETFL) & O_NONBLOCK, 0);

    testing_support::sendAll(bbs, "to the browser");
    EXPECT_EQ(testing_support::readExactly(sockets.Relay.get(), 14), "to the browser");
    testing_support::sendAll(sockets.Relay.get(), "typed");
    EXPECT_EQ(testing_support::readExactly(bbs, 5), "typed");
    sockets.Relay.reset();
    EXPECT_TRUE(testing_support::streamEnds(bbs));
}

// A local user who connects to the relay listener never gets a BBS's
// socket, and never stops a pair from coming up.
TEST(RelaySockets, AStrangerWhoConnectsFirstIsDropped) {
    web::TRelayListener relays;
    relays.Connect();  // the listener is open from now on
    sockaddr_in listening{};
    listening.sin_family = AF_INET;
    listening.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening.sin_port = htons(relays.Port());

    platform::UniqueFd stranger(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(
        ::connect(stranger.get(), reinterpret_cast<const sockaddr*>(&listening), sizeof listening),
        0);
    web::TRelaySockets sockets = relays.Connect();
    ASSERT_TRUE(sockets.Bbs.valid());
    EXPECT_EQ(Peer(sockets.Bbs.get()).sin_port, Local(sockets.Relay.get()).sin_port);
    EXPECT_TRUE(testing_support::streamEnds(stranger.get()));
}

// Callers on many threads share the one listener: each gets the end of its
// own connection, however their accepts interleave.
TEST(RelaySockets, CallersOnManyThreadsEachGetTheirOwnPair) {
    web::TRelayListener relays;
    constexpr int Threads = 16;
    constexpr int PairsEach = 40;
    std::vector<int> wrong(Threads, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < Threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < PairsEach; ++i) {
                try {
                    web::TRelaySockets sockets = relays.Connect();
                    const std::string mark = std::to_string(t * 1000 + i) + ";";
                    testing_support::sendAll(sockets.Relay.get(), mark);
                    if (Peer(sockets.Bbs.get()).sin_port != Local(sockets.Relay.get()).sin_port ||
                        testing_support::readExactly(sockets.Bbs.get(), mark.size()) != mark) {
                        ++wrong[t];
                    }
                } catch (const std::exception&) {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (int t = 0; t < Threads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
}

// However a call ends, it leaves no socket on its relay's port: the port is
// free for the next call at once, not after a minute in TIME_WAIT. Only the
// listener's own port may keep a TIME_WAIT, which holds no other port.
struct CloseOrder {
    const char* name;
    bool browserWentFirst;
};

void PrintTo(const CloseOrder& order, std::ostream* out) {
    *out << order.name;
}

class RelayClose : public testing::TestWithParam<CloseOrder> {};

TEST_P(RelayClose, NoCallHoldsALoopbackPortOnceItIsOver) {
    web::TRelayListener relays;
    web::TRelaySockets sockets = relays.Connect();
    const std::uint16_t relayPort = ntohs(Local(sockets.Relay.get()).sin_port);
    const std::uint16_t listenerPort = relays.Port();
    ASSERT_EQ(ntohs(Local(sockets.Bbs.get()).sin_port), listenerPort);
    if (GetParam().browserWentFirst) {
        sockets.HangUp();
        EXPECT_TRUE(testing_support::streamEnds(sockets.Bbs.get()));  // the BBS hears it, and ends
        sockets.CloseBbs();
    } else {
        testing_support::sendAll(sockets.Bbs.get(), "goodbye");  // the BBS's last words
        sockets.CloseBbs();
        EXPECT_EQ(testing_support::readExactly(sockets.Relay.get(), 7), "goodbye");
        EXPECT_TRUE(testing_support::streamEnds(sockets.Relay.get()));
    }
    sockets.Relay.reset();
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return !SocketRemains(relayPort, listenerPort); }, 5s))
        << "the relay's port " << relayPort << " is still held";
    if (GetParam().browserWentFirst) {
        EXPECT_TRUE(testing_support::waitUntil(
            [&] { return !SocketRemains(listenerPort, relayPort); }, 5s));
    }
    EXPECT_EQ(relays.Port(), listenerPort);
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayClose,
                         testing::Values(CloseOrder{"TheBbsEndsFirst", false},
                                         CloseOrder{"TheBrowserGoesFirst", true}),
                         [](const testing::TestParamInfo<CloseOrder>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
