#include "web/RelaySockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "Callers.h"
#include "LoopbackPair.h"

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

// What a BBS does with a Telnet caller's socket works on a web caller's too.
TEST(RelaySockets, TheBbsGetsAConnectedTcpSocketWhosePeerIsTheRelay) {
    web::TRelaySockets sockets = web::OpenRelaySockets();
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

// A local user who connects to the short-lived listener first never gets a
// BBS's socket, and never stops the pair from coming up.
TEST(RelaySockets, AStrangerWhoConnectsFirstIsDropped) {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    const sockaddr_in listening = Local(listener.get());

    platform::UniqueFd stranger(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(
        ::connect(stranger.get(), reinterpret_cast<const sockaddr*>(&listening), sizeof listening),
        0);
    web::TRelaySockets sockets = web::ConnectRelaySockets(listener.get());
    ASSERT_TRUE(sockets.Bbs.valid());
    EXPECT_EQ(Peer(sockets.Bbs.get()).sin_port, Local(sockets.Relay.get()).sin_port);
    EXPECT_TRUE(testing_support::streamEnds(stranger.get()));
}

}  // namespace
