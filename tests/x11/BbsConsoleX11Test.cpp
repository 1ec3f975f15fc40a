// BBS consoles in a real X session: Xvfb, openbox and the real xterm.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include "ChildChecks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "LoopbackPair.h"
#include "nodes/BbsProcess.h"
#include "nodes/CommandLine.h"
#include "nodes/ConnectionHandler.h"
#include "nodes/Terminating.h"
#include "platform/Console.h"
#include "platform/TcpConnection.h"
#include "tests/x11/XSession.h"

namespace {

using testing_support::readReport;
using testing_support::Report;

using namespace std::chrono_literals;
using nodes::ApplicationTerminating;
using xtest::WindowId;
using xtest::XSession;
using Clock = std::chrono::steady_clock;
// The X session's own programs are children too; consoles and BBSes must be gone.
bool noConsoleOrBbsLeft() {
    // The stat line reads "pid (name) state parent ...". For "4242 (xterm) S 4200" the brackets
    // are at 5 and 11, so the name is the 5 characters from 6, and the text from 13 on gives state
    // S and parent 4200.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        // Entries that are not processes have no such line, and a process may end during the walk;
        // both are passed over.
        if (!std::getline(stat, text)) {
            continue;
        }
        const auto open = text.find('(');
        // The name may itself hold a closing bracket, so the last one in the line ends it.
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // Only direct children of this process count. One that has ended but was not waited for is
        // still listed under its name, so it counts as left too.
        if (parent == ::getpid() && (name == "xterm" || name == "bbs_console")) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> titled(int node) {
    // The anchors keep node 1 from matching a window titled "Node 10".
    return {"--name", "^Node " + std::to_string(node) + "$"};
}

// A RunBbs or handler on a thread of its own. A test that stops half-way ends
// it as a shutdown would, rather than waiting for its BBS to end by itself.
class Background {
public:
    explicit Background(std::function<void()> work)
        : done_(std::async(std::launch::async, std::move(work))) {}
    // The destructor below suppresses the implicit move, which a vector of these needs to grow. A
    // moved-from future is no longer valid, so its destructor leaves the flag alone.
    Background(Background&&) = default;
    ~Background() {
        // After get() the future is no longer valid and there is nothing to end. Otherwise the
        // flag has to be set before the wait; it is shared, so it tells every other run to end as
        // well.
        if (done_.valid()) {
            ApplicationTerminating = true;
            done_.wait();
        }
    }
    bool endsWithin(std::chrono::seconds bound) {
        return done_.wait_for(bound) == std::future_status::ready;
    }
    // Waits without a limit and rethrows what the work threw. It may be called once, and
    // endsWithin() not after it.
    void get() { done_.get(); }

private:
    std::future<void> done_;
};

class ConsoleX11Test : public testing::Test {
protected:
    void SetUp() override {
        // The flag is global, and the test before may have left it set.
        ApplicationTerminating = false;
        std::string missing = XSession::missingTools({});
        if (::access("/usr/bin/xterm", X_OK) != 0) {
            missing += " xterm";
        }
        if (!missing.empty()) {
            GTEST_SKIP() << "X tools missing (scripts/install-deps.sh test installs them): "
                         << missing;
        }
        const char* display = std::getenv("DISPLAY");
        // An unset DISPLAY is kept apart from an empty one, because TearDown restores the two
        // differently.
        savedDisplay = display != nullptr ? std::optional<std::string>(display) : std::nullopt;
        Session.emplace(XSession::Options{});
        // The server's own environment names the display its consoles go to.
        ::setenv("DISPLAY", Session->display().c_str(), 1);
        // In some fresh sessions the first xterms take about 5 s to name their
        // window (measured; later ones take 0.1 s), which the consoles' 2 s
        // limit would take for a stalled server. One console with time to
        // spare lets the session settle first.
        platform::ConsoleOptions settle;
        settle.title = "settle";
        settle.windowTimeout = 30s;
        ASSERT_TRUE(platform::Console::open(settle, [] { return false; }))
            << "no xterm window in this session";
    }
    void TearDown() override {
        // The Background objects of the test body are destroyed by now, so clearing the flag
        // cannot keep one of their runs going.
        ApplicationTerminating = false;
        if (savedDisplay) {
            ::setenv("DISPLAY", savedDisplay->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }

    std::string file(const std::string& name) const { return Session->directory() + "/" + name; }

    std::string bbs(int node, const std::string& mode) const {
        // For node 3 and "exit 1000" this gives the program, the path of bbs3 in the session's
        // directory, then "3 exit 1000". waitForReport() builds the same path, so the two must
        // change together.
        return std::string(BBS_CONSOLE) + " " + file("bbs" + std::to_string(node)) + " " +
               std::to_string(node) + " " + mode;
    }

    Background runBbs(int node, std::uint16_t showCommand, const std::string& mode) {
        const std::string command = bbs(node, mode);
        // Captured by value, since the work goes on after this function has returned and its
        // locals are gone.
        return Background([=] { nodes::RunBbs({"", command, showCommand, -1, node}); });
    }

    Report waitForReport(int node) {
        Report report;
        // The result of the wait is dropped: after a time-out the report is still empty, and
        // callers must check for that before they use at().
        XSession::waitUntil([&] {
            report = readReport(file("bbs" + std::to_string(node)));
            return !report.empty();
        });
        return report;
    }

    bool windowsGone(const std::vector<int>& nodes) {
        return XSession::waitUntil([&] {
            return std::all_of(nodes.begin(), nodes.end(), [&](int node) {
                return Session->searchWindows(titled(node)).empty();
            });
        });
    }

    bool hasState(WindowId window, const std::string& atom) {
        // One look at the state, without waiting. The window manager changes it in its own time,
        // so callers poll when they expect a change.
        const auto state = Session->netWmState(window);
        return std::find(state.begin(), state.end(), atom) != state.end();
    }

    std::optional<std::string> savedDisplay;
    std::optional<XSession> Session;
};

TEST_F(ConsoleX11Test, NormalShowsTheBbsInAWindowTitledForItsNode) {
    const auto start = Clock::now();
    auto run = runBbs(7, nodes::SW_SHOWNORMAL, "stay");
    const Report report = waitForReport(7);
    ASSERT_FALSE(report.empty()) << "the BBS did not start";
    std::cout << "console start to BBS running: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
              << " ms\n";
    const std::string terminal = report.at("fd0");
    // rfind from position 0 can only match at the start, so this tests for the prefix.
    EXPECT_EQ(terminal.rfind("/dev/pts/", 0), 0u) << terminal;
    EXPECT_EQ(report.at("input_is_controlling_terminal"), "1");

    const auto window = Session->waitForWindow(titled(7));
    ASSERT_TRUE(window) << "no window titled Node 7";
    EXPECT_TRUE(XSession::waitUntil([&] { return Session->isViewable(*window); }));
    EXPECT_FALSE(hasState(*window, "_NET_WM_STATE_HIDDEN"));

    // Let xterm draw, then keep a picture of it; the text must be on it.
    const auto area = Session->geometry(*window);
    ASSERT_TRUE(area);
    EXPECT_TRUE(XSession::waitUntil([&] {
        if (!Session->screenshot(CONSOLE_SCREENSHOT, *area)) {
            return false;
        }
        // Two lines of text darken far more of it than the cursor alone.
        const auto dark = Session->run({"convert", CONSOLE_SCREENSHOT, "-threshold", "50%",
                                        "-format", "%[fx:1-mean]", "info:"});
        // After the threshold each pixel is black or white, so 1-mean is the dark share. In an
        // area of 100,000 pixels, more than 150 must be dark.
        return dark && std::stod(*dark) > 0.0015;
    })) << "the console window stayed blank";

    // Set before get(), which would otherwise wait for a BBS that was told to stay.
    ApplicationTerminating = true;
    run.get();
    EXPECT_TRUE(windowsGone({7})) << "the console outlived its BBS";
    EXPECT_TRUE(noConsoleOrBbsLeft());
}

TEST_F(ConsoleX11Test, MinimizedStartsIconified) {
    auto run = runBbs(2, nodes::SW_MINIMIZE, "stay");
    ASSERT_FALSE(waitForReport(2).empty());
    const auto window = Session->waitForWindow(titled(2));
    ASSERT_TRUE(window);
    EXPECT_TRUE(XSession::waitUntil([&] { return hasState(*window, "_NET_WM_STATE_HIDDEN"); }));
    EXPECT_FALSE(Session->isViewable(*window));
    ApplicationTerminating = true;
    run.get();
    EXPECT_TRUE(windowsGone({2}));
}

TEST_F(ConsoleX11Test, BbsThatEndsByItselfTakesItsWindowAlong) {
    auto run = runBbs(3, nodes::SW_SHOWNORMAL, "exit 1000");
    EXPECT_TRUE(Session->waitForWindow(titled(3)));
    // The flag is still false here, so the run has to end because its BBS did.
    EXPECT_TRUE(run.endsWithin(30s));
    EXPECT_TRUE(windowsGone({3}));
    EXPECT_TRUE(noConsoleOrBbsLeft());
}

TEST_F(ConsoleX11Test, ShutdownEndsEveryConsole) {
    std::vector<Background> runs;
    for (int node = 1; node <= 3; ++node) {
        runs.push_back(runBbs(node, node == 2 ? nodes::SW_MINIMIZE : nodes::SW_SHOWNORMAL, "stay"));
    }
    for (int node = 1; node <= 3; ++node) {
        EXPECT_TRUE(Session->waitForWindow(titled(node))) << "node " << node;
        EXPECT_FALSE(waitForReport(node).empty()) << "node " << node;
    }
    // The clock starts only once all three consoles are up, so the limit covers the shutdown and
    // not a slow start.
    const auto shutdown = Clock::now();
    ApplicationTerminating = true;
    for (auto& run : runs) {
        run.get();
    }
    EXPECT_LT(Clock::now() - shutdown, 2s);
    EXPECT_TRUE(windowsGone({1, 2, 3}));
    EXPECT_TRUE(noConsoleOrBbsLeft());
}

TEST_F(ConsoleX11Test, BbsThatWritesALotNeverBlocksOnItsConsole) {
    auto run = runBbs(4, nodes::SW_SHOWNORMAL, "flood 4000000");
    EXPECT_TRUE(run.endsWithin(120s));
    EXPECT_TRUE(std::filesystem::exists(file("bbs4.flooded")));
    // Set only after the checks, so that it cannot help the flood to finish; it lets get() return
    // even if the time limit has passed.
    ApplicationTerminating = true;
    run.get();
}

// How the sysop closes a window: the window manager's close, or destroying it.
struct CloseCase {
    const char* name;
    // The window's id is known only once the test runs, so each case holds a function that builds
    // the command. A plain pointer is enough because the lambdas capture nothing.
    std::vector<std::string> (*command)(WindowId window);
};

// GoogleTest finds this by its name and argument type, and prints the case by name instead of as
// raw bytes.
void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleClose : public ConsoleX11Test, public testing::WithParamInterface<CloseCase> {};

TEST_P(ConsoleClose, ClosingTheWindowEndsTheCallersVisit) {
    nodes::TNodeService service{std::make_shared<nodes::TNodePool>(),
                                std::make_shared<nodes::TConnectionList>(),
                                std::make_shared<nodes::TBbsSettings>()};
    service.FreeNodes->FillNodePool(3);
    service.Settings->SetVisibilityIndex(0);  // "Normal"
    // %N has to become the node number in both places: the test waits for the report in bbs1.
    service.Settings->SetCommandLine(std::string(BBS_CONSOLE) + " " + file("bbs%N") + " %N stay");

    auto pair = testing_support::LoopbackPair::open();
    // Sent before the handler starts, so the line is already waiting in the socket.
    testing_support::sendAll(pair.caller.get(), "\r\n");
    // make_shared takes its arguments by reference, so get() still reads the descriptor here; the
    // socket is moved from only once the connection is constructed.
    auto connection = std::make_shared<platform::TcpConnection>(
        std::move(pair.server), platform::SocketBinding::fromAcceptedSocket(pair.server.get()));
    // The lambda refers to the connection and the service, so the handler is declared after them
    // and is destroyed, and waited for, before they go.
    Background handler([&] { nodes::SrvExecute(*connection, service); });

    ASSERT_FALSE(waitForReport(1).empty()) << "the BBS did not start";
    const auto window = Session->waitForWindow(titled(1));
    ASSERT_TRUE(window);
    ASSERT_TRUE(XSession::waitUntil([&] { return Session->isViewable(*window); }));
    // One of the three nodes is taken while the BBS runs.
    EXPECT_EQ(service.FreeNodes->Count(), 2);

    ASSERT_TRUE(Session->run(GetParam().command(*window)));
    // Nothing has set ApplicationTerminating, so only the closed window can have ended the visit.
    EXPECT_TRUE(handler.endsWithin(30s)) << "the BBS was not hung up";
    handler.get();
    // The caller's stream has ended, and the node is free again.
    EXPECT_EQ(testing_support::readUntilEnd(pair.caller.get()), "");
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(service.Connections->RowCount(), 0);
    EXPECT_TRUE(windowsGone({1}));
    EXPECT_TRUE(noConsoleOrBbsLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ConsoleClose,
    testing::Values(
        CloseCase{"WindowManagerClose",
                  [](WindowId window) {
                      // --sync waits until the window is active; without it alt+F4 could reach
                      // another window.
                      return std::vector<std::string>{"xdotool", "windowactivate",
                                                      "--sync",  std::to_string(window),
                                                      "key",     "alt+F4"};
                  }},
        CloseCase{
            "DestroyWindow",
            [](WindowId window) {
                // This destroys the window outright, with no close request that xterm could
                // answer.
                return std::vector<std::string>{"xdotool", "windowclose", std::to_string(window)};
            }}),
    [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

}  // namespace
