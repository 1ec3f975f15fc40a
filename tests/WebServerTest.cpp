#include "web/WebServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Callers.h"
#include "LogCapture.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "WebSocketClient.h"
#include "nodes/Admission.h"
#include "nodes/Terminating.h"
#include "platform/TcpConnection.h"

using namespace std::chrono_literals;
using testing_support::clientFrame;
using testing_support::readServerData;
using testing_support::readServerFrame;
using testing_support::sendAll;

namespace {

const web::TPageFile Files[] = {{"/", "text/html; charset=utf-8", "<p>terminal</p>", {}, {}}};

// A web port on a node service of three nodes whose BBS is the relay helper.
class WebPort : public testing::Test {
protected:
    void SetUp() override {
        nodes::ApplicationTerminating = false;
        service.FreeNodes->FillNodePool(3);
        service.Settings->SetVisibilityIndex(2);
        service.Settings->SetWorkingDir(workDir.path().string());
        service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H");
    }
    void TearDown() override {
        // As the program stops: every BBS still running is ended.
        nodes::ApplicationTerminating = true;
        if (server) {
            EXPECT_NO_THROW(server->Close());
        }
        nodes::ApplicationTerminating = false;
    }

    void Start(web::TWebServerOptions options = {}) {
        options.GreetingLines = {"VornTelSrv v2.00", ""};
        options.Files = Files;
        server = std::make_unique<web::TWebServer>(std::move(options));
        ASSERT_NO_THROW(server->Open(service));
        port = server->ListeningPort();
    }

    platform::UniqueFd Caller(const char* from = "127.0.0.1") {
        return testing_support::connectFrom(from, port);
    }

    // A caller whose upgrade has been answered with 101.
    platform::UniqueFd WebCaller(const std::string& extraFields = {},
                                 const char* from = "127.0.0.1") {
        platform::UniqueFd caller = Caller(from);
        const std::string head = testing_support::upgrade(caller.get(), extraFields);
        EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
        return caller;
    }

    std::string Answer(const std::string& request, const char* from = "127.0.0.1") {
        platform::UniqueFd caller = Caller(from);
        sendAll(caller.get(), request);
        return testing_support::readUntilEnd(caller.get(), 5000);
    }

    template <typename Condition>
    static bool Eventually(Condition condition, std::chrono::milliseconds within = 5s) {
        return testing_support::waitUntil(condition, within);
    }

    nodes::TNodeService service{std::make_shared<nodes::TNodePool>(),
                                std::make_shared<nodes::TConnectionList>(),
                                std::make_shared<nodes::TBbsSettings>()};
    testing_support::TemporaryDirectory workDir{"web-server-test"};
    std::unique_ptr<web::TWebServer> server;
    std::uint16_t port = 0;
};

TEST_F(WebPort, ServesThePageByExactPathAndNothingElse) {
    Start();
    const std::string page = Answer("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_EQ(page.substr(page.size() - 15), "<p>terminal</p>");
    EXPECT_EQ(Answer("GET /index.html HTTP/1.1\r\nHost: h\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_EQ(Answer("DELETE / HTTP/1.1\r\nHost: h\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
    EXPECT_EQ(Answer("GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_EQ(Answer("NONSENSE\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_EQ(service.FreeNodes->Count(), 3);
}

TEST_F(WebPort, ACallerIsGreetedGetsANodeAndWhatFollowsItsFirstLineReachesTheBbs) {
    Start();
    platform::UniqueFd caller = WebCaller("Sec-WebSocket-Protocol: binary\r\n");
    sendAll(caller.get(), clientFrame(0x2, "first line\r\ntyped ahead"));
    const std::string data = readServerData(caller.get(), "]\r\n");
    EXPECT_EQ(data, "VornTelSrv v2.00\r\n\r\nBBS 1\r\ngot[typed ahead]\r\n");
    // The BBS has ended: the call ends with a closing handshake.
    const auto close = readServerFrame(caller.get());
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->closeCode(), 1000);
    sendAll(caller.get(), clientFrame(0x8, testing_support::closePayload(1000)));
    EXPECT_TRUE(testing_support::streamEnds(caller.get()));
    EXPECT_TRUE(Eventually([&] { return service.FreeNodes->Count() == 3; }));
    EXPECT_EQ(service.Connections->RowCount(), 0);
}

// As for a Telnet caller: a flood without a line feed is swallowed up to the
// drain's cap, and what comes after the cap reaches the BBS.
TEST_F(WebPort, TheDrainSwallowsAFloodUpToItsCap) {
    Start();
    platform::UniqueFd caller = WebCaller();
    const std::size_t cap = platform::DrainLimits{}.maxBytes;
    sendAll(caller.get(), clientFrame(0x2, std::string(cap + 100, 'x')));
    const std::string data = readServerData(caller.get(), "]\r\n");
    EXPECT_EQ(data, "VornTelSrv v2.00\r\n\r\nBBS 1\r\ngot[" + std::string(100, 'x') + "]\r\n");
}

// A BBS that writes much and exits before the browser has read it: everything
// it wrote reaches the browser, and then the close.
TEST_F(WebPort, EveryByteOfTheBbsArrivesBeforeTheClose) {
    const std::size_t size = 4 * 1024 * 1024;
    service.Settings->SetCommandLine(std::string(FLOOD_BBS) + " %H " + std::to_string(size));
    Start();
    platform::UniqueFd caller = WebCaller();
    // The node comes back when the BBS has ended, before its last bytes are out.
    ASSERT_TRUE(Eventually([&] { return service.FreeNodes->Count() == 3; }, 20s));
    std::size_t received = 0;
    std::optional<testing_support::ServerFrame> frame;
    while ((frame = readServerFrame(caller.get())) && frame->opcode != 0x8) {
        received += frame->payload.size();
    }
    EXPECT_EQ(received, std::string("VornTelSrv v2.00\r\n\r\n").size() + size);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->closeCode(), 1000);
}

TEST_F(WebPort, TheRowShowsTheCallerWhileItsBbsRuns) {
    service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    Start();
    platform::UniqueFd caller = WebCaller();
    EXPECT_EQ(readServerData(caller.get(), "BBS 1\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 1\r\n");
    const auto rows = service.Connections->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Node, "1");
    EXPECT_EQ(rows[0].Address, "127.0.0.1");
}

TEST_F(WebPort, WithEveryNodeInUseACallerGetsBusy) {
    service.FreeNodes->FillNodePool(0);
    Start();
    platform::UniqueFd caller = WebCaller();
    EXPECT_EQ(readServerData(caller.get(), "BUSY\r\n"), "VornTelSrv v2.00\r\n\r\nBUSY\r\n");
    const auto close = readServerFrame(caller.get());
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->closeCode(), 1000);
    EXPECT_EQ(service.Connections->RowCount(), 0);
}

// Out of descriptors for the relay pair, a caller hears what a Telnet caller
// hears when the machine has no room: the greeting and BUSY.
TEST_F(WebPort, WithoutDescriptorsForTheRelayACallerGetsBusy) {
#ifdef __SANITIZE_ADDRESS__
    // That build has UBSan too, whose check of every object under construction
    // opens a pipe: with no descriptor left it reports the exception itself.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    auto& log = testing_support::LogCapture::instance();
    const std::size_t mark = log.mark();
    Start();
    platform::UniqueFd caller = Caller();
    ASSERT_TRUE(Eventually([&] { return server->OpenHandshakes() == 1; }));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    // Room for at most two of the pair's three sockets, which it closes again
    // when it gives up (the sanitizers' own reports need a descriptor then).
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string head = testing_support::upgrade(caller.get());
    const std::string data = readServerData(caller.get(), "BUSY\r\n");
    const auto close = readServerFrame(caller.get());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_EQ(data, "VornTelSrv v2.00\r\n\r\nBUSY\r\n");
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->closeCode(), 1000);
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    // A Telnet caller's line, with the transport and the cause.
    EXPECT_TRUE(log.waitForText(mark, "busy from=" + testing_support::localAddressOf(caller.get()) +
                                          " reason=descriptors transport=web error=\""))
        << log.since(mark);
}

TEST_F(WebPort, TheBbsSeesTheEndOfTheStreamWhenTheBrowserGoes) {
    Start();
    {
        platform::UniqueFd caller = WebCaller();
        EXPECT_EQ(readServerData(caller.get(), "BBS 1\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 1\r\n");
    }
    // The relay BBS would wait for a pause otherwise; it ends on the end of the stream.
    EXPECT_TRUE(Eventually([&] { return service.FreeNodes->Count() == 3; }, 3s));
}

TEST_F(WebPort, AHandshakeMustFinishInTime) {
    web::TWebServerOptions options;
    options.HandshakeTime = 300ms;
    Start(options);
    platform::UniqueFd partial = Caller();
    sendAll(partial.get(), "GET / HTTP/1.1\r\nHost:");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testing_support::readUntilEnd(partial.get(), 5000).rfind("HTTP/1.1 408 ", 0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    platform::UniqueFd silent = Caller();
    EXPECT_EQ(testing_support::readUntilEnd(silent.get(), 5000), "");
    EXPECT_TRUE(Eventually([&] { return server->OpenHandshakes() == 0; }));
}

TEST_F(WebPort, OpenHandshakesAreLimitedPerAddressAndInAll) {
    web::TWebServerOptions options;
    options.MaxHandshakesPerAddress = 2;
    options.MaxOpenHandshakes = 3;
    Start(options);
    platform::UniqueFd first = Caller();
    platform::UniqueFd second = Caller();
    ASSERT_TRUE(Eventually([&] { return server->OpenHandshakes() == 2; }));
    EXPECT_EQ(Answer("GET / HTTP/1.1\r\nHost: h\r\n\r\n").rfind("HTTP/1.1 503 ", 0), 0u);
    platform::UniqueFd other = Caller("127.0.0.2");
    ASSERT_TRUE(Eventually([&] { return server->OpenHandshakes() == 3; }));
    EXPECT_EQ(Answer("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.3").rfind("HTTP/1.1 503 ", 0),
              0u);
    // A handshake that is over frees its slot.
    sendAll(first.get(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(first.get(), 5000).rfind("HTTP/1.1 200 ", 0), 0u);
    ASSERT_TRUE(Eventually([&] { return server->OpenHandshakes() == 2; }));
    EXPECT_EQ(Answer("GET / HTTP/1.1\r\nHost: h\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
}

// Slow requests cannot keep the table: once full, a fresh request takes the
// place of the oldest one still incomplete after a second, which gets 408;
// and requests closed for slowness count towards the ban as upgrades do.
TEST_F(WebPort, SlowRequestsGiveWayToFreshOnesAndCountTowardsTheBan) {
    nodes::TDefenceSettings defences;
    defences.BanConnects = 2;
    defences.BanWithin = 60;
    defences.BanFor = 60;
    service.Admission = std::make_shared<nodes::TAdmission>(defences);
    service.Admission->Start();
    web::TWebServerOptions options;
    options.MaxHandshakesPerAddress = 2;
    options.MaxOpenHandshakes = 2;
    Start(options);
    std::vector<platform::UniqueFd> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(Caller("127.0.0.2"));
        sendAll(slow.back().get(), "GET / HTTP/1.1\r\nHo");
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return server->OpenHandshakes() == 2; }));
    std::this_thread::sleep_for(1100ms);  // until they have been incomplete for a second
    const std::string page = Answer("GET / HTTP/1.1\r\nHost: h\r\n\r\n", "127.0.0.3");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page;
    // The older of the two (whichever entered first) gave way, long before
    // the 5 s that the other one still has.
    pollfd answered[2] = {{slow[0].get(), POLLIN, 0}, {slow[1].get(), POLLIN, 0}};
    ASSERT_EQ(::poll(answered, 2, 10000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    for (const platform::UniqueFd& request : slow) {
        const std::string closed = testing_support::readUntilEnd(request.get(), 10000);
        EXPECT_EQ(closed.rfind("HTTP/1.1 408 ", 0), 0u) << closed;
    }
    // Two requests closed for slowness: the address is banned, and its upgrade refused.
    platform::UniqueFd banned = Caller("127.0.0.2");
    sendAll(banned.get(), testing_support::upgradeRequest());
    EXPECT_TRUE(testing_support::endsUnanswered(banned.get()));
    EXPECT_EQ(service.Admission->Bans(), 1u);
    service.Admission->Stop();
}

TEST_F(WebPort, ForwardedForCountsOnlyFromATrustedProxy) {
    service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    web::TWebServerOptions options;
    options.Settings.TrustedProxies = {*platform::parseIpNetwork("127.0.0.1")};
    Start(options);
    const std::string forged = "X-Forwarded-For: 6.6.6.6, 203.0.113.9\r\n";
    platform::UniqueFd proxied = WebCaller(forged, "127.0.0.1");
    EXPECT_EQ(readServerData(proxied.get(), "BBS 1\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 1\r\n");
    platform::UniqueFd direct = WebCaller(forged, "127.0.0.2");
    EXPECT_EQ(readServerData(direct.get(), "BBS 2\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 2\r\n");
    const auto rows = service.Connections->Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Address, "203.0.113.9");
    EXPECT_EQ(rows[1].Address, "127.0.0.2");
    const std::string refused =
        Answer(testing_support::upgradeRequest("X-Forwarded-For: 203.0.113.9:80\r\n"));
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
}

// The defences' limit per address holds on the web port too, by the browser's
// address: two browsers behind one trusted proxy are two addresses. An IPv6
// browser is counted by its /64, as a Telnet caller from IPv6 would be: a
// second address of the same subscriber is over the limit.
struct TLimitCase {
    const char* Name;
    const char* First;  // the browser that gets node 1
    const char* Again;  // counted with the first, so over the limit
    const char* Other;  // counted apart, so node 2
};

class WebPortLimit : public WebPort, public testing::WithParamInterface<TLimitCase> {};

TEST_P(WebPortLimit, CountsTheBrowsersAddressOrNetwork) {
    service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    nodes::TDefenceSettings defences;
    defences.PerAddress = 1;
    defences.OverLimitText = "One call at a time";
    service.Admission = std::make_shared<nodes::TAdmission>(defences);
    web::TWebServerOptions options;
    options.Settings.TrustedProxies = {*platform::parseIpNetwork("127.0.0.1")};
    Start(options);
    const auto forwardedFor = [](const char* Address) {
        return std::string("X-Forwarded-For: ") + Address + "\r\n";
    };
    platform::UniqueFd first = WebCaller(forwardedFor(GetParam().First));
    EXPECT_EQ(readServerData(first.get(), "BBS 1\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 1\r\n");
    platform::UniqueFd again = WebCaller(forwardedFor(GetParam().Again));
    EXPECT_EQ(readServerData(again.get(), "time\r\n"),
              "VornTelSrv v2.00\r\n\r\nOne call at a time\r\n");
    platform::UniqueFd other = WebCaller(forwardedFor(GetParam().Other));
    EXPECT_EQ(readServerData(other.get(), "BBS 2\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 2\r\n");
    const auto rows = service.Connections->Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Address, GetParam().First);
}

INSTANTIATE_TEST_SUITE_P(Browsers, WebPortLimit,
                         testing::Values(TLimitCase{"Ipv4Address", "203.0.113.9", "203.0.113.9",
                                                    "203.0.113.10"},
                                         TLimitCase{"Ipv6Network", "2001:db8:1:2::2",
                                                    "2001:db8:1:2::3", "2001:db8:1:3::2"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The lists and the ban judge a web caller by its own address at its
// upgrade, as a Telnet caller at its accept: a refused one hears nothing.
TEST_F(WebPort, BlockedAndBannedBrowsersAreClosedUnanswered) {
    service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    const std::string blockList = (workDir.path() / "block.list").string();
    testing_support::WriteBytes(blockList, "198.51.100.0/24\n");
    nodes::TDefenceSettings defences;
    defences.BlockList = blockList;
    defences.BanConnects = 2;
    defences.BanWithin = 60;
    defences.BanFor = 60;
    service.Admission = std::make_shared<nodes::TAdmission>(defences);
    service.Admission->Start();
    web::TWebServerOptions options;
    options.Settings.TrustedProxies = {*platform::parseIpNetwork("127.0.0.1")};
    Start(options);

    platform::UniqueFd blocked = Caller();
    sendAll(blocked.get(), testing_support::upgradeRequest("X-Forwarded-For: 198.51.100.7\r\n"));
    EXPECT_TRUE(testing_support::endsUnanswered(blocked.get()));

    // Files never count as connects: only the upgrade that starts a caller does.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            Answer("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.2").rfind("HTTP/1.1 200 ", 0), 0u);
    }
    platform::UniqueFd first = WebCaller({}, "127.0.0.2");
    EXPECT_EQ(readServerData(first.get(), "BBS 1\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 1\r\n");
    for (int i = 0; i < 2; ++i) {  // the second connect starts the ban
        platform::UniqueFd banned = Caller("127.0.0.2");
        sendAll(banned.get(), testing_support::upgradeRequest());
        EXPECT_TRUE(testing_support::endsUnanswered(banned.get())) << i;
    }
    EXPECT_EQ(service.Connections->RowCount(), 1);
    service.Admission->Stop();
}

// A trusted proxy that names no other caller is the caller itself: no list,
// ban or limit ever refuses it.
TEST_F(WebPort, ATrustedProxyItselfIsNeverRefused) {
    service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    const std::string blockList = (workDir.path() / "block.list").string();
    testing_support::WriteBytes(blockList, "127.0.0.1\n");
    nodes::TDefenceSettings defences;
    defences.BlockList = blockList;
    defences.PerAddress = 1;
    defences.BanConnects = 2;
    defences.BanWithin = 60;
    defences.BanFor = 60;
    service.Admission = std::make_shared<nodes::TAdmission>(defences);
    service.Admission->Start();
    web::TWebServerOptions options;
    options.Settings.TrustedProxies = {*platform::parseIpNetwork("127.0.0.1")};
    Start(options);
    std::vector<platform::UniqueFd> callers;
    for (int node = 1; node <= 3; ++node) {
        callers.push_back(WebCaller());
        const std::string bbs = "BBS " + std::to_string(node) + "\r\n";
        EXPECT_EQ(readServerData(callers.back().get(), bbs), "VornTelSrv v2.00\r\n\r\n" + bbs);
    }
    service.Admission->Stop();
}

TEST_F(WebPort, AStopEndsEveryWebCallerAndItsBbs) {
    service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    Start();
    platform::UniqueFd caller = WebCaller();
    EXPECT_EQ(readServerData(caller.get(), "BBS 1\r\n"), "VornTelSrv v2.00\r\n\r\nBBS 1\r\n");
    const auto stopped = std::chrono::steady_clock::now();
    nodes::ApplicationTerminating = true;
    EXPECT_NO_THROW(server->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_TRUE(testing_support::streamEnds(caller.get(), 2000));
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(service.Connections->RowCount(), 0);
}

}  // namespace
