// A listener on several addresses of both families: each IPv6 address on an
// IPv6-only socket of its own, callers named as they are, and all or none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "platform/ListenSocket.h"
#include "platform/TcpConnection.h"
#include "platform/TcpListener.h"

using platform::IpAddress;
using platform::TcpConnection;
using platform::TcpListener;
using platform::TcpListenerOptions;
using platform::UniqueFd;

namespace {

IpAddress Address(const char* text) {
    return *platform::parseIpAddress(text);
}

// Whether this machine has ::1 (a container may run without IPv6).
bool HasIpv6Loopback() {
    try {
        platform::openListenSocket(Address("::1"), 0, {});
        return true;
    } catch (const platform::ListenError&) {
        return false;
    }
}

// Serves each caller one line, its own peer and local address as the listener saw them.
class Listening : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasIpv6Loopback()) {
            GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
        }
    }

    static TcpListenerOptions Options(std::vector<IpAddress> Addresses, std::uint16_t Port = 0) {
        TcpListenerOptions options;
        options.port = Port;
        options.addresses = std::move(Addresses);
        return options;
    }

    static void Serve(TcpConnection& Connection) {
        const platform::SocketBinding& binding = Connection.binding();
        Connection.writeLine(binding.peerAddress + " " + binding.localAddress + " " +
                             std::to_string(binding.localPort));
        Connection.disconnect();
    }
};

TEST_F(Listening, EachListedAddressOfBothFamiliesServesItsCallersAndNoOtherAddressDoes) {
    TcpListener listener(Options({Address("127.0.0.1"), Address("::1")}), Serve);
    listener.activate();
    const std::uint16_t port = listener.localPort();
    ASSERT_NE(port, 0);
    const std::string at = " " + std::to_string(port) + "\r\n";
    struct Case {
        const char* to;
        std::string served;  // empty: refused
    };
    for (const Case& c : {Case{"127.0.0.1", "127.0.0.1 127.0.0.1" + at},
                          Case{"::1", "::1 ::1" + at}, Case{"127.0.0.2", ""}}) {
        SCOPED_TRACE(c.to);
        testing_support::Call call = testing_support::callTo(c.to, port);
        if (c.served.empty()) {
            EXPECT_EQ(call.error, ECONNREFUSED);
        } else {
            ASSERT_EQ(call.error, 0);
            EXPECT_EQ(testing_support::readUntilEnd(call.fd.get()), c.served);
        }
    }
    EXPECT_TRUE(listener.stop());
}

// Without a list, every IPv4 address as before, and no IPv6 one.
TEST_F(Listening, WithoutAListEveryIpv4AddressAndNoIpv6) {
    TcpListener listener(Options({}), Serve);
    listener.activate();
    const std::uint16_t port = listener.localPort();
    EXPECT_EQ(testing_support::callTo("127.0.0.2", port).error, 0);
    EXPECT_EQ(testing_support::callTo("::1", port).error, ECONNREFUSED);
    EXPECT_TRUE(listener.stop());
}

// "::" is every IPv6 address, and only IPv6: an IPv4 caller there is refused,
// never passed on as ::ffff:a.b.c.d.
TEST_F(Listening, AllIpv6AddressesAreIpv6Only) {
    TcpListener listener(Options({Address("::")}), Serve);
    listener.activate();
    const std::uint16_t port = listener.localPort();
    testing_support::Call call = testing_support::callTo("::1", port);
    ASSERT_EQ(call.error, 0);
    EXPECT_EQ(testing_support::readUntilEnd(call.fd.get()).substr(0, 4), "::1 ");
    EXPECT_EQ(testing_support::callTo("127.0.0.1", port).error, ECONNREFUSED);
    EXPECT_TRUE(listener.stop());
}

// An address that cannot be bound ends the activation with its cause and the
// address, and the addresses bound before it are free again. The port is the
// system's choice on 127.0.0.1, where it is taken; few sockets use ::1.
TEST_F(Listening, AllOrNone) {
    TcpListener holder(Options({Address("127.0.0.1")}), Serve);
    holder.activate();
    const std::uint16_t port = holder.localPort();
    TcpListener listener(Options({Address("::1"), Address("127.0.0.1")}, port), Serve);
    try {
        listener.activate();
        FAIL() << "activated on a port taken on 127.0.0.1";
    } catch (const platform::ListenError& error) {
        EXPECT_EQ(error.code().value(), EADDRINUSE);
        EXPECT_EQ(error.endpoint(), "127.0.0.1:" + std::to_string(port));
    }
    EXPECT_FALSE(listener.active());
    EXPECT_EQ(testing_support::callTo("::1", port).error, ECONNREFUSED);
    EXPECT_TRUE(holder.stop());
}

// An address that the machine does not have: refused, unless bound freely.
TEST_F(Listening, AnAddressNotUpYetIsBoundOnlyFreely) {
    TcpListenerOptions options = Options({Address("2001:db8::7")});
    EXPECT_THROW(TcpListener(options, Serve).activate(), platform::ListenError);
    options.freeBind = true;
    TcpListener listener(options, Serve);
    listener.activate();
    EXPECT_NE(listener.localPort(), 0);
    EXPECT_TRUE(listener.stop());
}

TEST(ListenEndpoint, IsWrittenWithBracketsForIpv6) {
    EXPECT_EQ(platform::formatEndpoint(Address("2001:db8::7"), 4711), "[2001:db8::7]:4711");
    EXPECT_EQ(platform::formatEndpoint(Address("192.0.2.7"), 23), "192.0.2.7:23");
}

}  // namespace
