/*
 * Runs a real server on loopback and plays its callers, checking the text they receive, how
 * activation and stopping can fail, and that nodes, list rows and address places come back. A
 * server given port 0 gets its real port on activation, so ListeningPort is read after
 * SetActive(true). An empty node pool gives a complete short conversation, greeting, busy line and
 * close, without a BBS. Tests that do start a BBS set the process-wide ApplicationTerminating
 * before the stop and clear it afterwards.
 */
#include "nodes/TelnetServer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Callers.h"
#include "FreePort.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "nodes/Terminating.h"
#include "platform/TcpConnection.h"

using namespace std::chrono_literals;
using nodes::TNodeService;
using nodes::TTelnetServer;
using platform::UniqueFd;
using testing_support::connectCaller;
using testing_support::readExactly;
using testing_support::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";
const std::string Busy = "BUSY\r\n";

// The pool, the list and the settings are held by shared pointers, so a test that keeps its
// service sees the same counts as the server. Zero nodes makes each admitted caller get the busy
// line.
TNodeService makeService(int nodes, const std::string& commandLine = "") {
    TNodeService service{std::make_shared<nodes::TNodePool>(),
                         std::make_shared<nodes::TConnectionList>(),
                         std::make_shared<nodes::TBbsSettings>()};
    service.FreeNodes->FillNodePool(nodes);
    service.Settings->SetCommandLine(commandLine);
    service.Settings->SetVisibilityIndex(2);  // Hidden: no console
    return service;
}

// A port that nothing listens on right now.
TEST(TelnetServer, TenCallersAtOnceAreGreetedWhileOneNeverReads) {
    TTelnetServer Srv(makeService(0));
    Srv.SetDefaultPort(0);
    Srv.SetActive(true);
    const std::uint16_t port = Srv.ListeningPort();

    // The shared future is a starting gate: the ten tasks block on it, so their connects fall
    // close together once the promise is set.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    // This caller hands back its open socket without reading a byte. With the nine readers below
    // it makes the ten.
    auto silent = std::async(std::launch::async, [&, start] {
        start.wait();
        return connectCaller(port);
    });
    std::vector<std::future<std::string>> received;
    for (int i = 0; i < 9; ++i) {
        received.push_back(std::async(std::launch::async, [&, start] {
            start.wait();
            UniqueFd caller = connectCaller(port);
            return testing_support::readUntilEnd(caller.get());
        }));
    }
    go.set_value();
    for (auto& bytes : received) {
        EXPECT_EQ(bytes.get(), Greeting + Busy);
    }
    UniqueFd never = silent.get();
    // The silent caller's socket is still open here, so the count has to reach zero without that
    // caller reading or hanging up.
    EXPECT_TRUE(waitUntil([&] { return Srv.ActiveConnections() == 0; }));
}

TEST(TelnetServer, BurstOfFiveHundredCallersIsGreetedInFull) {
    TTelnetServer Srv(makeService(0));
    Srv.SetDefaultPort(0);
    Srv.SetActive(true);

    constexpr std::size_t Callers = 500;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Srv.ListeningPort());
    std::vector<UniqueFd> callers;
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < Callers; ++i) {
        // Nonblocking sockets let one thread start all 500 connects before it reads anything; a
        // connect still under way reports EINPROGRESS.
        UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(caller.valid());
        const int result =
            ::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << std::strerror(errno);
        // The descriptor is copied out before the move below empties the owner. The entries of
        // waiting, callers and received with the same index belong to one caller.
        waiting.push_back({caller.get(), POLLIN, 0});
        callers.push_back(std::move(caller));
    }

    std::vector<std::string> received(Callers);
    std::size_t open = Callers;
    const auto deadline = Clock::now() + 60s;
    while (open > 0 && Clock::now() < deadline) {
        // The one-second limit brings the loop back to its deadline check even when nothing
        // arrives.
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < Callers; ++i) {
            if (waiting[i].fd < 0 || waiting[i].revents == 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = ::recv(waiting[i].fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received[i].append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // poll skips negative descriptors, so the entry can stay and the indexes keep
                // matching. A reset counts as an end too, while EAGAIN and EINTR leave the caller
                // for the next round.
                waiting[i].fd = -1;  // ended
                --open;
            }
        }
    }
    for (std::size_t i = 0; i < Callers; ++i) {
        EXPECT_EQ(received[i], Greeting + Busy) << "caller " << i;
    }
}

TEST(TelnetServer, PortInUseFailsActivationAndKeepsThePortForTheMessage) {
    TTelnetServer first(makeService(0));
    first.SetDefaultPort(0);
    first.SetActive(true);

    // The first server still holds the port, so binding the second must fail. The failed server
    // stays inactive but remembers the number it was given.
    TTelnetServer Srv(makeService(0));
    Srv.SetDefaultPort(first.ListeningPort());
    EXPECT_THROW(Srv.SetActive(true), std::system_error);
    EXPECT_FALSE(Srv.Active());
    EXPECT_EQ(Srv.DefaultPort(), first.ListeningPort());
}

TEST(TelnetServer, ListensOnItsDefaultPort) {
    const std::uint16_t port = testing_support::freePort();
    TTelnetServer Srv(makeService(0));
    Srv.SetDefaultPort(port);
    Srv.SetActive(true);
    EXPECT_TRUE(Srv.Active());
    EXPECT_EQ(Srv.ListeningPort(), port);
    UniqueFd caller = connectCaller(port);
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + Busy);
}

TEST(TelnetServer, StopOutlastedByAHandlerReportsTerminateThreadTimeout) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // Written by the handler's thread and read by this one, hence atomic. It is declared before
    // the server, so it outlives it.
    std::atomic<bool> entered{false};
    TTelnetServer Srv;
    Srv.SetDefaultPort(0);
    Srv.SetTerminateWaitTime(500ms);
    Srv.SetOnExecute([&entered, released](platform::TcpConnection& Connection) {
        entered = true;
        released.wait();
        Connection.disconnect();
    });
    Srv.SetActive(true);
    UniqueFd caller = connectCaller(Srv.ListeningPort());
    // Without this wait the stop could come before the handler is running, and would then have
    // nothing to time out on.
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    try {
        Srv.SetActive(false);
        ADD_FAILURE() << "the stop did not report its timeout";
    } catch (const nodes::TTerminateThreadTimeout& error) {
        EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
    }
    // The timeout is reported by an exception, yet the server counts as stopped.
    EXPECT_FALSE(Srv.Active());
    // The handler is let go only after the stop has failed; the wait below then sees it finish
    // before the test's locals go away.
    release->set_value();
    EXPECT_TRUE(waitUntil([&] { return Srv.ActiveConnections() == 0; }));
}

// Three callers whose BBS would run for a minute: the terminating flag ends
// every BBS at its next slice, and each handler gives its node back.
TEST(TelnetServer, TerminatingEndsEveryBbsAndReleasesEveryNode) {
    // The shell writes its own pid to the descriptor put in place of %H. Since exec keeps the pid,
    // the number read later is that of the sleep.
    const TNodeService service = makeService(3, "bash -c 'echo $$ >&%H; exec sleep 60'");
    TTelnetServer Srv(service);
    Srv.SetDefaultPort(0);
    Srv.SetActive(true);

    std::vector<UniqueFd> callers;
    std::vector<pid_t> bbs;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(connectCaller(Srv.ListeningPort()));
        testing_support::sendAll(callers.back().get(), "\r\n");
        ASSERT_EQ(readExactly(callers.back().get(), Greeting.size()), Greeting);
        std::string line;
        // Reading byte by byte takes nothing beyond the line end. stoi stops at the first
        // character that is no digit, so "4711\r\n" gives 4711.
        while (line.empty() || line.back() != '\n') {
            const std::string byte = readExactly(callers.back().get(), 1);
            ASSERT_EQ(byte.size(), 1u) << "no line from the BBS";
            line += byte;
        }
        bbs.push_back(std::stoi(line));
    }
    EXPECT_EQ(service.FreeNodes->Count(), 0);
    EXPECT_EQ(service.Connections->RowCount(), 3);

    // The shutdown's order: the flag first, then the stop.
    auto released = std::async(std::launch::async, [&] {
        // Watched from a second thread because the stop blocks this one. If the nodes never come
        // back, the ten-second limit yields a time that fails the one-second check.
        waitUntil([&] { return service.FreeNodes->Count() == 3; }, 10s);
        return Clock::now();
    });
    nodes::ApplicationTerminating = true;
    const auto flagged = Clock::now();
    EXPECT_NO_THROW(Srv.SetActive(false));
    EXPECT_LT(Clock::now() - flagged, 1500ms);
    EXPECT_LT(released.get() - flagged, 1s);
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(service.Connections->RowCount(), 0);
    for (pid_t pid : bbs) {
        // Signal 0 delivers nothing and just looks the pid up. An exited child that nobody has
        // waited for would still be found, so the BBS must have been reaped as well.
        EXPECT_EQ(::kill(pid, 0), -1) << "BBS " << pid << " still exists";
    }
    for (auto& caller : callers) {
        EXPECT_TRUE(testing_support::streamEnds(caller.get(), 1000));
    }
    // The flag outlives this test, and a later one in the same process would start with it set.
    nodes::ApplicationTerminating = false;
}

// Refused callers take no node and never show in the connection list: a
// blocked one is closed before its greeting, one over its address's limit gets
// the greeting and the sysop's line. Every place is given back at the end.
TEST(TelnetServer, DefencesRefuseCallersThatNeverReachTheList) {
    testing_support::TemporaryDirectory dir;
    testing_support::WriteBytes((dir.path() / "block").string(), "127.0.0.3\n");
    nodes::TDefenceSettings defences;
    defences.PerAddress = 1;
    defences.OverLimitText = "One call at a time";
    defences.BlockList = (dir.path() / "block").string();
    // Five nodes leave plenty free, so a refusal here can't come from an empty pool.
    TNodeService service = makeService(5, "bash -c 'echo $$ >&%H; exec sleep 60'");
    service.Admission = std::make_shared<nodes::TAdmission>(defences);
    service.Admission->Start();
    TTelnetServer Srv(service);
    Srv.SetDefaultPort(0);
    Srv.SetActive(true);

    UniqueFd served = testing_support::connectCallerFrom("127.0.0.2", Srv.ListeningPort());
    testing_support::sendAll(served.get(), "\r\n");
    ASSERT_EQ(readExactly(served.get(), Greeting.size()), Greeting);
    // Once the BBS has written its line, the first call surely holds its address's single place,
    // and the second call has to be refused.
    ASSERT_FALSE(testing_support::readUntil(served.get(), "\n").empty());  // the BBS's pid

    UniqueFd second = testing_support::connectCallerFrom("127.0.0.2", Srv.ListeningPort());
    EXPECT_EQ(testing_support::readUntilEnd(second.get()), Greeting + "One call at a time\r\n");
    UniqueFd blocked = testing_support::connectCallerFrom("127.0.0.3", Srv.ListeningPort());
    EXPECT_TRUE(testing_support::endsUnanswered(blocked.get()));

    const auto rows = service.Connections->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Node, "1");
    EXPECT_EQ(rows[0].Address, "127.0.0.2");
    // Five nodes less the one served call; neither refusal took any.
    EXPECT_EQ(service.FreeNodes->Count(), 4);

    nodes::ApplicationTerminating = true;
    EXPECT_NO_THROW(Srv.SetActive(false));
    nodes::ApplicationTerminating = false;
    EXPECT_EQ(service.FreeNodes->Count(), 5);
    EXPECT_EQ(service.Connections->RowCount(), 0);
    // With a limit of one per address, taking the place again shows that the served call gave it
    // up.
    EXPECT_TRUE(service.Admission->HoldOnline("127.0.0.2", 1));  // its place is free again
    service.Admission->Stop();
}

}  // namespace
