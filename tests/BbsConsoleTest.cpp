// BBS consoles without an X server: a stand-in named xterm on PATH shows what
// the console hands over, and misbehaves where a test needs it to. The real
// xterm in a real X session is exercised in x11/BbsConsoleX11Test.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include "ChildChecks.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "LoopbackPair.h"
#include "nodes/BbsProcess.h"
#include "nodes/CommandLine.h"
#include "nodes/Terminating.h"
#include "platform/CommandWords.h"
#include "platform/EventLog.h"
#include "platform/Pipe.h"
#include "platform/SystemError.h"

using namespace std::chrono_literals;
using nodes::ApplicationTerminating;
using nodes::RunBbs;

namespace {

using testing_support::helper;
using testing_support::noChildLeft;
using testing_support::openDescriptorCount;
using testing_support::processExists;
using testing_support::readReport;
using testing_support::Report;

using Clock = std::chrono::steady_clock;

// A display number no test session takes, so that nothing answers there.
const char* const DeadDisplay = ":64999";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process's event log, on a pipe for the rest of the test program.
class CapturedLog {
public:
    static CapturedLog& instance() {
        static CapturedLog& log = *new CapturedLog;
        return log;
    }
    // What the log has written since the last call.
    std::string take() {
        platform::EventLog::instance().flush(10s);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    CapturedLog() {
        platform::PipeEnds ends = platform::openPipe(O_NONBLOCK);
        read_ = ends.readEnd.release();
        platform::EventLog::instance().start(ends.writeEnd.release());
    }
    int read_ = -1;
};

void setOrUnset(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A directory for reports and, when asked for, a stand-in xterm that it puts
// first on PATH; the environment is given back afterwards.
class Console : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/BbsConsoleTest.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::create_directory(dir + "/bin");
    }
    void TearDown() override {
        ApplicationTerminating = false;
        for (const char* name : {"PATH", "DISPLAY", "VORN_FAKE_XTERM", "VORN_FAKE_XTERM_REPORT"}) {
            setOrUnset(name, saved.at(name));
        }
        std::filesystem::remove_all(dir);
    }

    void environment(const char* fakeMode, const char* display) {
        if (fakeMode != nullptr) {
            std::filesystem::create_symlink(helper("fake_xterm"), dir + "/bin/xterm");
            ::setenv("VORN_FAKE_XTERM", fakeMode, 1);
            ::setenv("VORN_FAKE_XTERM_REPORT", file("xterm").c_str(), 1);
        }
        // Only the stand-in, or no xterm at all.
        ::setenv("PATH", (dir + "/bin").c_str(), 1);
        setOrUnset("DISPLAY",
                   display != nullptr ? std::optional<std::string>(display) : std::nullopt);
    }

    std::string file(const std::string& name) const { return dir + "/" + name; }

    static bool waitFor(const std::function<bool()>& condition) {
        for (const auto until = Clock::now() + 30s; Clock::now() < until;
             std::this_thread::sleep_for(10ms)) {
            if (condition()) {
                return true;
            }
        }
        return false;
    }

    std::string bbs(const std::string& mode) const {
        return helper("bbs_console") + " " + file("bbs") + " 7 " + mode;
    }

    std::string dir;
    std::map<std::string, std::optional<std::string>> saved{
        {"PATH", environmentValue("PATH")},
        {"DISPLAY", environmentValue("DISPLAY")},
        {"VORN_FAKE_XTERM", environmentValue("VORN_FAKE_XTERM")},
        {"VORN_FAKE_XTERM_REPORT", environmentValue("VORN_FAKE_XTERM_REPORT")}};
};

struct ConsoleCase {
    const char* name;
    std::uint16_t showCommand;
    const char* fakeMode;  // the stand-in's behaviour; none: no xterm on PATH
    const char* display;   // DISPLAY; none: unset
    bool xtermStarts;
    bool console;          // the BBS runs on a terminal shown in it
    const char* fallback;  // why it runs hidden instead, as the log says; none: it does not
    std::chrono::milliseconds atLeast{0};
    std::chrono::milliseconds under{10s};  // RunBbs from start to end
};

void PrintTo(const ConsoleCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleChoice : public Console, public testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleChoice, BbsGetsItsConsoleOrRunsHidden) {
    const ConsoleCase& c = GetParam();
    environment(c.fakeMode, c.display);
    CapturedLog& log = CapturedLog::instance();
    log.take();
    auto call = testing_support::LoopbackPair::open();
    const int socket = call.server.get();
    const int before = openDescriptorCount();

    const auto start = Clock::now();
    RunBbs({"", bbs("exit 300"), c.showCommand, socket, 7});
    const auto took = Clock::now() - start;

    Report bbsReport = readReport(file("bbs"));
    ASSERT_FALSE(bbsReport.empty()) << "the BBS did not run";
    EXPECT_EQ(bbsReport["fds"], "0,1,2," + std::to_string(socket) + ",");
    Report xterm = readReport(file("xterm"));
    EXPECT_EQ(!xterm.empty(), c.xtermStarts);
    if (c.console) {
        const std::string terminal = bbsReport["fd0"];
        EXPECT_EQ(terminal.rfind("/dev/pts/", 0), 0u) << terminal;
        EXPECT_EQ(bbsReport["fd1"], terminal);
        EXPECT_EQ(bbsReport["fd2"], terminal);
        EXPECT_EQ(bbsReport["dev_tty_opens"], "1");
        EXPECT_EQ(bbsReport["input_is_controlling_terminal"], "1");
        // Echo is back on for the BBS, and the window line was not left for it.
        EXPECT_EQ(bbsReport["echo"], "1");
        EXPECT_EQ(bbsReport["pending_input"], "0");

        // xterm holds the master alone, under the number its -S option names.
        const std::string suffix = terminal.substr(std::string("/dev/pts/").size());
        std::string master;
        bool iconic = false;
        std::vector<std::string> arguments;
        for (int i = 1; xterm.count("arg" + std::to_string(i)) != 0; ++i) {
            arguments.push_back(xterm["arg" + std::to_string(i)]);
        }
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (arguments[i].rfind("-S" + suffix + "/", 0) == 0) {
                master = arguments[i].substr(suffix.size() + 3);
            }
            iconic = iconic || arguments[i] == "-iconic";
            if ((arguments[i] == "-T" || arguments[i] == "-n") && i + 1 < arguments.size()) {
                EXPECT_EQ(arguments[i + 1], "Node 7") << arguments[i];
            }
        }
        EXPECT_EQ(xterm["arg1"], "-T");
        EXPECT_EQ(xterm["arg3"], "-n");
        EXPECT_FALSE(master.empty()) << "no -S option for " << terminal;
        EXPECT_EQ(xterm["fds"], "0,1,2," + master + ",");
        EXPECT_EQ(iconic, c.showCommand == nodes::SW_MINIMIZE);
        // The window shows the BBS's output, and never the window line.
        EXPECT_TRUE(Console::waitFor([&] {
            return readFile(file("xterm.screen")).find("terminal " + terminal) != std::string::npos;
        }));
        EXPECT_EQ(readFile(file("xterm.screen")).rfind("BBS on node 7\r\n", 0), 0u)
            << readFile(file("xterm.screen"));
    } else {
        for (const char* fd : {"fd0", "fd1", "fd2"}) {
            EXPECT_EQ(bbsReport[fd], "/dev/null") << fd;
        }
    }
    const std::string started = log.take();
    if (c.fallback != nullptr) {
        EXPECT_NE(started.find(" visibility=Hidden console=hidden-fallback reason=" +
                               std::string(c.fallback) + "\n"),
                  std::string::npos)
            << started;
    } else {
        const char* shown = c.showCommand == nodes::SW_HIDE       ? "Hidden"
                            : c.showCommand == nodes::SW_MINIMIZE ? "Minimized"
                                                                  : "Normal";
        EXPECT_NE(started.find(" visibility=" + std::string(shown) + "\n"), std::string::npos)
            << started;
    }
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.under);
    EXPECT_FALSE(processExists(xterm["pid"])) << "the console's xterm outlived its BBS";
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Choices, ConsoleChoice,
    testing::Values(
        ConsoleCase{"Normal", nodes::SW_SHOWNORMAL, "window", DeadDisplay, true, true, nullptr},
        ConsoleCase{"Minimized", nodes::SW_MINIMIZE, "window", DeadDisplay, true, true, nullptr},
        ConsoleCase{"Hidden", nodes::SW_HIDE, "window", DeadDisplay, false, false, nullptr},
        ConsoleCase{"NoDisplay", nodes::SW_SHOWNORMAL, "window", nullptr, false, false,
                    "no-display"},
        ConsoleCase{"EmptyDisplay", nodes::SW_MINIMIZE, "window", "", false, false, "no-display"},
        ConsoleCase{"NoXterm", nodes::SW_SHOWNORMAL, nullptr, DeadDisplay, false, false,
                    "no-xterm"},
        // An xterm that gives up costs no wait; one that never names its
        // window costs the whole wait for it, and no more.
        ConsoleCase{"XtermFails", nodes::SW_SHOWNORMAL, "exit", DeadDisplay, true, false,
                    "xterm-ended", 0ms, 1500ms},
        ConsoleCase{"WindowNeverNamed", nodes::SW_MINIMIZE, "silent", DeadDisplay, true, false,
                    "window-timeout", 1900ms, 6s}),
    [](const testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; });

// With many callers online our descriptors are numbered above 1023, where
// xterm's select() cannot go: it gets the master as 3 whatever our number is.
TEST_F(Console, XtermGetsTheMasterUnderALowNumber) {
    environment("window", DeadDisplay);
    std::vector<platform::UniqueFd> fillers;
    while (fillers.empty() || fillers.back().get() < 1100) {
        fillers.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fillers.back().valid()) << "descriptor limit too low for this test";
    }
    auto call = testing_support::LoopbackPair::open();
    const int socket = call.server.get();
    ASSERT_GT(socket, 1023);
    RunBbs({"", bbs("exit 300"), nodes::SW_SHOWNORMAL, socket, 7});

    Report bbsReport = readReport(file("bbs"));
    EXPECT_EQ(bbsReport["fds"], "0,1,2," + std::to_string(socket) + ",");
    EXPECT_EQ(bbsReport["fd0"].rfind("/dev/pts/", 0), 0u) << "the BBS ran without its console";
    Report xterm = readReport(file("xterm"));
    EXPECT_EQ(xterm["fds"], "0,1,2,3,");
    bool named = false;
    for (int i = 1; xterm.count("arg" + std::to_string(i)) != 0; ++i) {
        const std::string& argument = xterm["arg" + std::to_string(i)];
        named = named || (argument.rfind("-S", 0) == 0 && argument.size() > 2 &&
                          argument.substr(argument.size() - 2) == "/3");
    }
    EXPECT_TRUE(named);
}

// The server keeps no copy of the master: when the window goes, the BBS is hung up.
TEST_F(Console, EndOfTheWindowHangsUpTheBbs) {
    environment("hangup", DeadDisplay);
    const auto start = Clock::now();
    RunBbs({"", bbs("stay"), nodes::SW_SHOWNORMAL, -1, 7});
    // It would stay for two minutes otherwise.
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(readReport(file("bbs"))["fd0"].rfind("/dev/pts/", 0), 0u);
    EXPECT_TRUE(noChildLeft());
}

TEST_F(Console, ShutdownWhileWaitingForTheWindowStartsNothing) {
    environment("silent", DeadDisplay);
    auto run = std::async(std::launch::async, [&] {
        RunBbs({"", bbs("exit"), nodes::SW_SHOWNORMAL, -1, 7});
    });
    ASSERT_TRUE(Console::waitFor([&] { return !readReport(file("xterm")).empty(); }));
    const auto shutdown = Clock::now();
    ApplicationTerminating = true;
    run.get();
    // Well before the window wait would have run out by itself.
    EXPECT_LT(Clock::now() - shutdown, 1500ms);
    EXPECT_FALSE(std::filesystem::exists(file("bbs")));
    EXPECT_FALSE(processExists(readReport(file("xterm"))["pid"]));
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
