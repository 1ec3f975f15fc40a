// The built program's web port under hostile or unlucky callers: slow
// requests, callers that go at once or speak no WebSocket, a descriptor
// shortage, and a machine with few loopback ports. Each caller gets an
// answer, the log says what it got, and the port stays open to honest ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "UnusedUser.h"
#include "WebSocketClient.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"
#include "e2e/UserServer.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

std::string WebSettings(std::uint16_t port, std::uint16_t webPort, const std::string& dir,
                        int maxconn = 8, const std::string& more = {}) {
    return ServerProcess::settingsText(port, maxconn, 2, dir, std::string(SOAK_BBS) + " %H %N") +
           "[web]\r\nport=" + std::to_string(webPort) + "\r\n" + more;
}

// A server with a web port whose BBS does what each caller's next line asks.
struct WebServer {
    explicit WebServer(const std::string& more = {}, int maxconn = 8) {
        const auto port = testing_support::freePort();
        webPort = testing_support::freePort();
        server.writeSettings(WebSettings(port, webPort, server.dir().string(), maxconn, more));
        started = server.startListening(port) && waitUntilListening();
    }
    bool waitUntilListening() {
        return testing_support::waitUntil(
            [&] { return testing_support::listensOn(server.pid(), webPort); }, 15s);
    }
    ServerProcess server{VORNTELSRV};
    std::uint16_t webPort = 0;
    bool started = false;
};

std::string Request(std::uint16_t port, const std::string& bytes, const char* from = "127.0.0.1") {
    platform::UniqueFd caller = testing_support::connectFrom(from, port);
    testing_support::sendAll(caller.get(), bytes);
    return testing_support::readUntilEnd(caller.get(), 10000);
}

// The answer's head, read a byte at a time so that no frame after it is taken.
std::string ResponseHead(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string more = testing_support::readExactly(fd, 1, 30000);
        if (more.empty()) {
            break;
        }
        head += more;
    }
    return head;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// 16 addresses with 8 slow requests each hold every place of the table; once
// they are a second old, page loads from fresh addresses are served at once,
// each in the place of one of the oldest slow ones, which get 408; and an address
// whose requests are closed for slowness is banned as if it had called.
TEST(WebHostile, SlowRequestsDoNotCloseThePortToEveryone) {
    WebServer web("[defences]\r\nbanconnects=4\r\nbanwithin=60\r\nbanfor=60\r\n");
    ASSERT_TRUE(web.started) << web.server.standardError();
    std::vector<platform::UniqueFd> slow;
    for (int address = 0; address < 16; ++address) {
        const std::string from = "127.0.1." + std::to_string(address + 1);
        for (int i = 0; i < 8; ++i) {
            slow.push_back(testing_support::connectFrom(from.c_str(), web.webPort));
            testing_support::sendAll(slow.back().get(), "GET / HTTP/1.1\r\nHost: slow");
        }
    }
    const auto entered = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1100ms);  // until every slow one is a second old

    // Six browsers at once, each in a place of its own.
    constexpr int PageLoads = 6;
    std::vector<platform::UniqueFd> browsers;
    for (int i = 0; i < PageLoads; ++i) {
        const std::string from = "127.0.2." + std::to_string(i + 1);
        browsers.push_back(testing_support::connectFrom(from.c_str(), web.webPort));
    }
    for (const platform::UniqueFd& browser : browsers) {
        testing_support::sendAll(browser.get(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    for (const platform::UniqueFd& browser : browsers) {
        const std::string page = testing_support::readUntilEnd(browser.get(), 10000);
        EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page.substr(0, 40);
    }
    // As many of the oldest gave way, long before their 5 s were up.
    const auto answeredSlow = [&] {
        int answered = 0;
        for (const platform::UniqueFd& request : slow) {
            char head[16] = {};
            answered += ::recv(request.get(), head, sizeof head - 1, MSG_PEEK | MSG_DONTWAIT) > 0 &&
                                std::string(head).rfind("HTTP/1.1 408 ", 0) == 0
                            ? 1
                            : 0;
        }
        return answered;
    };
    EXPECT_TRUE(testing_support::waitUntil([&] { return answeredSlow() >= PageLoads; }, 2500ms))
        << answeredSlow();
    EXPECT_LT(std::chrono::steady_clock::now() - entered, 4s);

    // Slow requests count as connects: once the rest are closed at 5 s, each
    // address is banned.
    EXPECT_TRUE(testing_support::waitForEvent(web.server, std::regex(R"(^ban from=127\.0\.1\.1 )")))
        << web.server.standardError();
    slow.clear();  // after the ban: a request its caller abandons is no slowness
    platform::UniqueFd banned = testing_support::connectFrom("127.0.1.1", web.webPort);
    testing_support::sendAll(banned.get(), testing_support::upgradeRequest());
    EXPECT_TRUE(testing_support::endsUnanswered(banned.get(), 10000));
}

struct EarlyEnd {
    const char* name;
    std::function<void(int)> act;  // on a caller whose upgrade has been answered
};

void PrintTo(const EarlyEnd& end, std::ostream* out) {
    *out << end.name;
}

class WebEarlyEnd : public testing::TestWithParam<EarlyEnd> {};

// A caller that goes at once after its upgrade, or speaks no WebSocket, leaves
// a line in the log as a Telnet caller does, and no node or BBS behind.
TEST_P(WebEarlyEnd, EveryCallerLeavesALogLine) {
    WebServer web;
    ASSERT_TRUE(web.started) << web.server.standardError();
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 10; ++i) {
        platform::UniqueFd caller = testing_support::connectFrom("127.0.0.1", web.webPort);
        ports.push_back(LocalPort(caller.get()));
        const std::string head = testing_support::upgrade(caller.get());
        ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
        GetParam().act(caller.get());
    }
    for (const std::uint16_t port : ports) {
        EXPECT_TRUE(testing_support::waitForEvent(
            web.server,
            std::regex("^gone from=127\\.0\\.0\\.1:" + std::to_string(port) + " .*where=")))
            << port << "\n"
            << web.server.standardError();
    }
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::processesWorkingIn(web.server.dir()) == 0; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Callers, WebEarlyEnd,
    testing::Values(EarlyEnd{"ResetAfterTheUpgrade",
                             [](int fd) {
                                 testing_support::armReset(fd);
                                 ::close(::dup(fd));  // the test's own copy closes later
                                 ::shutdown(fd, SHUT_RDWR);
                             }},
                    EarlyEnd{"HalfCloseAfterTheUpgrade",
                             [](int fd) {
                                 ::shutdown(fd, SHUT_WR);
                                 testing_support::streamEnds(fd, 10000);
                             }},
                    EarlyEnd{"JunkAfterTheUpgrade",
                             [](int fd) {
                                 testing_support::sendAll(fd, "this is no WebSocket\r\n");
                                 testing_support::streamEnds(fd, 10000);
                             }}),
    [](const testing::TestParamInfo<EarlyEnd>& info) { return std::string(info.param.name); });

// An empty line before the request line is ignored; a close whose payload is
// half a code is a protocol error.
TEST(WebHostile, ProtocolCornersAreAnsweredAsTheRfcsSay) {
    WebServer web;
    ASSERT_TRUE(web.started) << web.server.standardError();
    const std::string page = Request(web.webPort, "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page.substr(0, 40);

    platform::UniqueFd caller = testing_support::connectFrom("127.0.0.1", web.webPort);
    ASSERT_EQ(testing_support::upgrade(caller.get()).rfind("HTTP/1.1 101 ", 0), 0u);
    EXPECT_EQ(testing_support::readServerData(caller.get(), Greeting), Greeting);
    testing_support::sendAll(caller.get(), testing_support::clientFrame(0x8, "\x03"));
    std::optional<testing_support::ServerFrame> frame;
    do {
        frame = testing_support::readServerFrame(caller.get());
    } while (frame && frame->opcode != 0x8);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->closeCode(), 1002);
}

// Callers that the log says it turned away for want of room: each busy line
// and each refusal for the handshake table's limit, and the count of each
// summary of them.
long BusyInLog(const std::string& log) {
    static const std::regex line(
        R"((busy from=127\.0\.0\.1:\d+ reason=\w+|refused from=127\.0\.0\.1:\d+ reason=over-limit limit=handshakes))");
    static const std::regex summary(
        R"((busy reason=\w+|refused reason=over-limit) from=127\.0\.0\.1 more=(\d+) seconds=1)");
    long total =
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    for (auto it = std::sregex_iterator(log.begin(), log.end(), summary);
         it != std::sregex_iterator(); ++it) {
        total += std::atol((*it)[2].str().c_str());
    }
    return total;
}

// With few descriptors, 60 upgrades at once: each caller is served, or hears
// BUSY after its upgrade, or gets 503 when the accept or the handshake table
// had no room for it; none is closed without a word, and the log counts each
// one it turned away.
TEST(WebHostile, UnderADescriptorShortageEachCallerGetsBusyOr503AsTheLogSays) {
    if (!testing_support::UnusedUser::available()) {
        GTEST_SKIP() << "needs root and setpriv to run the program as a user of its own";
    }
    const testing_support::UnusedUser user;
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const auto webPort = testing_support::freePort();
    server.writeSettings(WebSettings(port, webPort, server.dir().string(), 200));
    ASSERT_TRUE(
        testing_support::runAsUser(server, user, {"/usr/bin/prlimit", "--nofile=100", "--"}));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    ASSERT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::listensOn(server.pid(), webPort); }, 15s));

    std::vector<platform::UniqueFd> callers;
    for (int i = 0; i < 60; ++i) {
        callers.push_back(testing_support::connectFrom("127.0.0.1", webPort));
        testing_support::sendAll(
            callers.back().get(),
            testing_support::upgradeRequest() + testing_support::clientFrame(0x2, "\r\nhold\r\n"));
    }
    std::vector<int> servedCallers;
    int busy = 0;
    int unavailable = 0;
    std::vector<std::string> lost;
    for (const platform::UniqueFd& caller : callers) {
        const int fd = caller.get();
        const std::string head = ResponseHead(fd);
        if (head.rfind("HTTP/1.1 503 ", 0) == 0 && testing_support::streamEnds(fd)) {
            ++unavailable;
            continue;
        }
        const std::string data = head.rfind("HTTP/1.1 101 ", 0) == 0
                                     ? testing_support::readServerData(fd, "ready ", 30000)
                                     : std::string();
        if (data.rfind(Greeting + "ready ", 0) == 0) {
            servedCallers.push_back(fd);
        } else if (data == Greeting + "BUSY\r\n") {
            ++busy;
        } else {
            lost.push_back(head.substr(0, 20) + "|" + data);
        }
    }
    // A BBS that started but could not be watched is ended, and its caller
    // hears BUSY after the BBS's first words: refused too.
    std::map<int, std::string> afterReady;
    int late = 0;
    const bool accounted = testing_support::waitUntil(
        [&] {
            late = 0;
            for (const int fd : servedCallers) {
                char buffer[256];
                ssize_t got = 0;
                while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    afterReady[fd].append(buffer, static_cast<std::size_t>(got));
                }
                late += afterReady[fd].find("BUSY\r\n") != std::string::npos ? 1 : 0;
            }
            return BusyInLog(server.standardError()) == busy + late + unavailable;
        },
        10s);
    const int served = static_cast<int>(servedCallers.size()) - late;
    std::printf(
        "60 web callers under nofile=100: %d served, %d BUSY (%d after their BBS began), "
        "%d 503, %zu lost\n",
        served, busy + late, late, unavailable, lost.size());
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first: " << lost.front() << "\n"
                              << server.standardError();
    EXPECT_GE(served, 1);
    EXPECT_GE(busy + unavailable, 1);
    EXPECT_TRUE(accounted) << BusyInLog(server.standardError()) << " in the log for "
                           << busy + late + unavailable << " callers:\n"
                           << server.standardError();
    callers.clear();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::processesWorkingIn(server.dir()) == 0; }, 20s));
}

// This test thread in a network namespace of its own, with its loopback up;
// back in the test's own when it goes. Processes it starts meanwhile live there.
class PrivateNetwork {
public:
    PrivateNetwork() : own_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (!own_.valid() || ::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        entered_ = true;
        platform::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
        request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        up_ = control.valid() && ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
    }
    ~PrivateNetwork() {
        if (entered_) {
            static_cast<void>(::setns(own_.get(), CLONE_NEWNET));
        }
    }
    bool ready() const { return entered_ && up_; }
    // The ports that connect and bind(0) choose from, here only.
    static bool SetLocalPorts(int first, int last) {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << first << " " << last << "\n";
        range.flush();
        return static_cast<bool>(range);
    }

private:
    platform::UniqueFd own_;
    bool entered_ = false;
    bool up_ = false;
};

// One web call, to its end: true when the BBS answered and the call closed.
bool CallOnce(std::uint16_t webPort) {
    // A port the connect chooses: a bind of its own would take a port that no
    // other connect may share.
    testing_support::Call call = testing_support::callTo("127.0.0.1", webPort);
    if (call.error != 0) {
        return false;
    }
    const platform::UniqueFd caller = std::move(call.fd);
    testing_support::sendAll(
        caller.get(),
        testing_support::upgradeRequest() + testing_support::clientFrame(0x2, "\r\necho hi\r\n"));
    if (ResponseHead(caller.get()).rfind("HTTP/1.1 101 ", 0) != 0) {
        return false;
    }
    const std::string data = testing_support::readServerData(caller.get(), "hi\r\n");
    if (data.find("ready ") == std::string::npos || data.find("hi\r\n") == std::string::npos) {
        return false;
    }
    std::optional<testing_support::ServerFrame> frame;
    do {
        frame = testing_support::readServerFrame(caller.get());
    } while (frame && frame->opcode != 0x8);
    testing_support::sendAll(
        caller.get(), testing_support::clientFrame(0x8, testing_support::closePayload(1000)));
    return frame && frame->closeCode() == 1000 && testing_support::streamEnds(caller.get(), 10000);
}

// With only eight loopback ports to choose from, web calls one after the
// other never run out of them: no call holds a port once it is over (a
// listener of its own for each call would leave one in TIME_WAIT each time).
TEST(WebRelayPorts, NoWebCallHoldsALoopbackPortPastItsEnd) {
    PrivateNetwork network;
    if (!network.ready()) {
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    }
    WebServer web({}, 16);  // its ports chosen from the usual range, outside the eight
    ASSERT_TRUE(web.started) << web.server.standardError();
    ASSERT_TRUE(PrivateNetwork::SetLocalPorts(20000, 20007));

    int served = 0;
    for (int i = 0; i < 40; ++i) {
        served += CallOnce(web.webPort) ? 1 : 0;
    }
    EXPECT_EQ(served, 40) << web.server.standardError();
    EXPECT_EQ(BusyInLog(web.server.standardError()), 0) << web.server.standardError();

    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::processesWorkingIn(web.server.dir()) == 0; }, 20s));
}

}  // namespace
