// The node service as a program without a window drives it: real ports, real
// callers, the relay helper as every caller's BBS.
#include "nodes/NodeServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Callers.h"
#include "LogCapture.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "e2e/RealRelays.h"
#include "nodes/Terminating.h"
#include "web/WebServer.h"

using namespace std::chrono_literals;

namespace {

// Comes before the BBS or BUSY line in what callers read, on the Telnet and the web port alike.
const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

// The lines of the log from a mark on, without their time.
std::vector<std::string> Events(const std::string& Log) {
    std::vector<std::string> events;
    std::istringstream lines(Log);
    for (std::string line; std::getline(lines, line);) {
        // The time ends at the first space. What follows is kept whole, later spaces included, and
        // so is a line without a space.
        const std::size_t space = line.find(' ');
        events.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return events;
}

// A listening socket that holds a port the system chose, on every address.
struct THeldPort {
    platform::UniqueFd Socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t Port = 0;

    THeldPort() {
        // The zeroed address asks for port 0, which lets the system choose a free one. Only after
        // the bind can getsockname tell which port that was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        ::bind(Socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(Socket.get(), 1);
        ::getsockname(Socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
    }
};

// Gives each test a server of its own that runs the relay helper for its callers in a temporary
// directory. A test sets the pool size and the ports before it starts the server; TearDown stops
// what is still running.
class NodeService : public testing::Test {
protected:
    void SetUp() override {
        // Global to the program and not part of the server, so a new server alone would not reset
        // it. It is put back before and after each test.
        nodes::ApplicationTerminating = false;
        const auto& settings = Server.Shared().Settings;
        settings->SetVisibilityIndex(2);  // Hidden: no console
        settings->SetWorkingDir(WorkDir.path().string());
        settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    }
    void TearDown() override {
        // Also runs after tests that have stopped the server themselves or whose start failed, so
        // both calls must bear being repeated.
        Server.BeginStop("test");
        Server.ClosePorts();
        nodes::ApplicationTerminating = false;
    }

    // The web port, added to the service; its port asked for.
    web::TWebServer& AddWebPort(std::uint16_t Port) {
        web::TWebServerOptions options;
        options.Settings.Port = Port;
        options.GreetingLines = {"VornTelSrv v2.00", ""};
        auto port = std::make_unique<web::TWebServer>(std::move(options));
        // Taken before the move, which leaves port empty. The web server itself stays where it is
        // and only changes its owner, so the reference holds as long as the server keeps the port.
        web::TWebServer& added = *port;
        Server.AddPort(std::move(port));
        return added;
    }

    // Declared before Server and so destroyed after it: the working directory outlives the server
    // that uses it.
    testing_support::TemporaryDirectory WorkDir{"node-server-test"};
    nodes::TNodeServer Server;
};

// One pool for both ports, one road for both callers; a stop ends them all,
// and its last line comes after every line the storm of refusals left to sum up.
TEST_F(NodeService, ServesTelnetAndWebCallersOnOnePoolAndStopsWithoutAWindow) {
    auto& log = testing_support::LogCapture::instance();
    // Taken before the start, so that the events checked at the end leave out what earlier tests
    // in this process logged.
    const std::size_t mark = log.mark();
    Server.FillNodePool(2);
    // Port 0 lets the system choose, so the test cannot clash with a port already in use. The real
    // numbers are asked for after the start.
    Server.Telnet().SetDefaultPort(0);
    web::TWebServer& web = AddWebPort(0);
    ASSERT_FALSE(Server.Start().has_value());
    ASSERT_TRUE(Server.Serving());
    const std::uint16_t telnetPort = Server.Telnet().ListeningPort();

    platform::UniqueFd telnet = testing_support::connectCaller(telnetPort);
    testing_support::sendAll(telnet.get(), "\r\n");
    // The 7 bytes are "BBS", a blank, the digit, CR and LF. The connection stays open, so the read
    // has to stop at a count and not at the end of the stream.
    EXPECT_EQ(testing_support::readExactly(telnet.get(), Greeting.size() + 7),
              Greeting + "BBS 1\r\n");
    platform::UniqueFd browser = testing_support::connectCaller(web.ListeningPort());
    const std::string head = testing_support::upgrade(browser.get());
    ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_EQ(testing_support::readServerData(browser.get(), "BBS 2\r\n"), Greeting + "BBS 2\r\n");
    // Both nodes are taken, so these callers are greeted, told BUSY and disconnected. Three
    // refusals in quick succession from one address give the log something to sum up.
    for (int busy = 0; busy < 3; ++busy) {
        platform::UniqueFd caller = testing_support::connectCaller(telnetPort);
        EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "BUSY\r\n");
    }

    // Held in locals because both are looked at again after the pool was freed and the server
    // stopped.
    const auto pool = Server.Shared().FreeNodes;
    const auto connections = Server.Shared().Connections;
    EXPECT_EQ(pool->Count(), 0);
    EXPECT_EQ(connections->RowCount(), 2);
    // The full stop, in order: begin it, close the ports, free the pool, end it. After EndStop
    // both streams must have ended, both nodes be back in the pool and the rows be gone.
    Server.BeginStop("test");
    Server.ClosePorts();
    Server.FreeNodePool();
    Server.EndStop();
    EXPECT_TRUE(testing_support::streamEnds(telnet.get()));
    EXPECT_TRUE(testing_support::streamEnds(browser.get()));
    EXPECT_EQ(pool->Count(), 2);
    EXPECT_EQ(connections->RowCount(), 0);
    // A closed port reports 0, the same number that asked the system to choose one.
    EXPECT_EQ(Server.Telnet().ListeningPort(), 0);
    EXPECT_EQ(web.ListeningPort(), 0);

    const std::vector<std::string> events = Events(log.since(mark));
    ASSERT_FALSE(events.empty());
    const auto has = [&](const std::string& pattern) {
        const std::regex wanted(pattern);
        // regex_match wants the whole event to fit, so a pattern has to spell out each field and
        // an extra one makes it fail.
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return std::regex_match(e, wanted); });
    };
    EXPECT_TRUE(has("listening port=\\d+ nodes=2 visibility=Hidden web-port=\\d+"));
    EXPECT_TRUE(has("connect from=127\\.0\\.0\\.1:\\d+ node=2 transport=web"));
    EXPECT_TRUE(has("busy from=127\\.0\\.0\\.1:\\d+ reason=nodes"));
    // Of the three refusals one has a line of its own. How many of the others fall into this
    // summary depends on timing, so two and one both pass.
    EXPECT_TRUE(has("busy reason=nodes from=127\\.0\\.0\\.1 more=2 seconds=1") ||
                has("busy reason=nodes from=127\\.0\\.0\\.1 more=1 seconds=1"))
        << log.since(mark);
    EXPECT_TRUE(has("stop reason=test online=2"));
    // Looks at the last event alone, so a summary or other line written after the stopped line
    // fails here.
    EXPECT_TRUE(
        std::regex_match(events.back(), std::regex("stopped seconds=\\d+\\.\\d{3} killed=2")))
        << log.since(mark);
}

// Whichever port cannot be opened, the start names it and its cause, and a
// service that never served writes no stop lines.
struct TBlockedPort {
    // Becomes the end of the test's name, where gtest takes letters and digits but no blanks.
    const char* Name;
    bool Web;  // the web port is the one held; else the Telnet one
};

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class NodeServiceBlocked : public NodeService, public testing::WithParamInterface<TBlockedPort> {};

TEST_P(NodeServiceBlocked, TheStartNamesThePortThatCannotBeOpened) {
    auto& log = testing_support::LogCapture::instance();
    const std::size_t mark = log.mark();
    // Bound and listening before the server starts, and held until the test ends, so the port is
    // in use throughout.
    const THeldPort held;
    Server.FillNodePool(1);
    // The port under test gets the held number and the other one gets 0, so only the first can
    // fail to open.
    Server.Telnet().SetDefaultPort(GetParam().Web ? 0 : held.Port);
    AddWebPort(GetParam().Web ? held.Port : 0);
    const std::optional<nodes::TPortFailure> failure = Server.Start();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Port, held.Port);
    // Two error codes are equal only if number and category both match, so the cause has to arrive
    // as the system's own error.
    EXPECT_EQ(failure->Code, std::error_code(EADDRINUSE, std::system_category()));
    EXPECT_FALSE(Server.Serving());
    // The whole stop sequence runs although nothing was served; it has to pass without a trace in
    // the log.
    Server.BeginStop("test");
    Server.ClosePorts();
    Server.EndStop();
    const std::string written = log.since(mark);
    EXPECT_EQ(written.find("listening"), std::string::npos) << written;
    // Finds "stopped" as well as "stop", so one search covers the first and the last line of a
    // stop.
    EXPECT_EQ(written.find("stop"), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Ports, NodeServiceBlocked,
                         testing::Values(TBlockedPort{"Telnet", false}, TBlockedPort{"Web", true}),
                         [](const testing::TestParamInfo<TBlockedPort>& info) {
                             return std::string(info.param.Name);
                         });

// Through HAProxy with send-proxy-v2, two callers of their own addresses: each
// is its own row, and the limit of one per address holds each of them, never
// the relay that both come through.
TEST_F(NodeService, ARelaysCallersAreTheirOwnRowsAndTheRelayIsNeverLimited) {
    if (!testing_support::relayInstalled(testing_support::RelayKind::HaproxyV2)) {
        GTEST_SKIP() << "needs haproxy (scripts/install-deps.sh test)";
    }
    Server.FillNodePool(4);
    nodes::TDefenceSettings defences;
    // If the relay's address were the one counted, the first caller would use up the limit and the
    // second would read BUSY.
    defences.PerAddress = 1;
    Server.StartDefences(defences);
    Server.Telnet().SetDefaultPort(0);
    Server.Telnet().SetTrustedRelays({*platform::parseIpNetwork(testing_support::RelaySource)});
    ASSERT_FALSE(Server.Start().has_value());
    // Needs the port the server really listens on, so it can be built only after the start.
    testing_support::RealRelay relay(testing_support::RelayKind::HaproxyV2,
                                     WorkDir.path() / "relay", Server.Telnet().ListeningPort());
    ASSERT_TRUE(relay.started()) << relay.output();

    std::vector<platform::UniqueFd> callers;
    // On Linux the whole 127 block is local, so callers can come from different addresses without
    // any setup.
    for (const char* from : {"127.0.0.2", "127.0.0.5"}) {
        callers.push_back(testing_support::connectCallerFrom(from, relay.port()));
        testing_support::sendAll(callers.back().get(), "\r\n");
        const std::string bbs = "BBS " + std::to_string(callers.size()) + "\r\n";
        EXPECT_EQ(testing_support::readUntil(callers.back().get(), bbs), Greeting + bbs)
            << relay.output();
    }
    // The first caller from this address is still connected, since callers holds its descriptor.
    // Two of the four nodes are free, so this BUSY comes from the limit and not from an empty
    // pool.
    platform::UniqueFd second = testing_support::connectCallerFrom("127.0.0.2", relay.port());
    EXPECT_EQ(testing_support::readUntilEnd(second.get()), Greeting + "BUSY\r\n");

    std::vector<std::string> addresses;
    for (const nodes::TConnectionRow& row : Server.Shared().Connections->Rows()) {
        addresses.push_back(row.Node + " " + row.Address);
    }
    // Sorted because the order of the rows is not what is tested. The node number leads each text
    // and so decides the order.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"1 127.0.0.2", "2 127.0.0.5"}));
}

}  // namespace
