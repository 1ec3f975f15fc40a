/*
 * Runs small helper programs through RunBbs and checks what a BBS inherits, how its program is
 * found and how it is ended. The helpers write a report or their pid into a temporary directory,
 * which the tests read back. RunBbs returns only when the BBS is over, so tests that need one
 * still running, or several at once, call it from threads. Descriptor counts and a look for
 * remaining children show whether a call left anything behind.
 */
#include "nodes/BbsProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "ChildChecks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "nodes/CommandLine.h"
#include "nodes/Terminating.h"
#include "platform/CommandWords.h"
#include "platform/UniqueFd.h"

using namespace std::chrono_literals;
using nodes::ApplicationTerminating;
using nodes::RunBbs;
using platform::UniqueFd;

namespace {

using testing_support::helper;
using testing_support::noChildLeft;
using testing_support::openDescriptorCount;
using testing_support::processExists;
using testing_support::readReport;
using testing_support::Report;
using testing_support::TempDir;
using testing_support::waitForPid;

// With this show command the BBS gets no terminal, and its standard descriptors are expected on
// /dev/null.
const std::uint16_t Hidden = nodes::SW_HIDE;

// The steady clock keeps a change of the system time from bending the measured span.
std::chrono::steady_clock::duration timed(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::steady_clock::now() - start;
}

// A connected loopback TCP pair, as a caller and the server's accepted socket.
struct LoopbackCall {
    UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    UniqueFd caller{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    UniqueFd accepted;

    // One thread can do both ends, because the kernel completes the connection into the listen
    // queue before accept4 is called.
    LoopbackCall() {
        sockaddr_in address{};
        // The port stays zero, so bind picks a free one. getsockname then writes it into the same
        // address through raw, which must happen before connect uses it.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(listener.get(), raw, sizeof address), 0);
        EXPECT_EQ(::listen(listener.get(), 4), 0);
        EXPECT_EQ(::getsockname(listener.get(), raw, &length), 0);
        EXPECT_EQ(::connect(caller.get(), raw, sizeof address), 0);
        // Close-on-exec is not inherited from the listener, so it is asked for again here.
        accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted.valid());
    }
};

// The flag is process-wide; no test may leave it set for the next.
class BbsProcess : public testing::Test {
protected:
    void TearDown() override { ApplicationTerminating = false; }
};

TEST_F(BbsProcess, BbsThatEndsByItselfIsReapedAndNothingStaysOpen) {
    TempDir dir;
    const int before = openDescriptorCount();
    // The fields are working directory, command line, show command, caller's socket and node
    // number; -1 means there is no socket.
    RunBbs({"", helper("bbs_probe") + " " + dir.file("report"), Hidden, -1, 1});
    EXPECT_TRUE(std::filesystem::exists(dir.file("report")));
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_TRUE(noChildLeft());
}

TEST_F(BbsProcess, BbsSeesItsOwnWorldAndOnlyTheCallersSocket) {
    TempDir dir;
    LoopbackCall call;
    int one = 1;
    // Non-blocking mode belongs to the open connection, not to a descriptor, so the BBS must see
    // it as well; the report's socket_nonblocking checks that.
    ASSERT_EQ(::ioctl(call.accepted.get(), FIONBIO, &one), 0);
    // Other descriptors of the server, as other callers' sockets would be.
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd pairA(pair[0]), pairB(pair[1]);
    LoopbackCall otherCall;
    // One without close-on-exec, as a library on another thread may open one.
    UniqueFd withoutCloseOnExec(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(withoutCloseOnExec.valid());

    // What the server's own signal state must not pass on.
    sigset_t blocked, previousMask;
    // A blocked signal stays blocked across exec, and so does an ignored one stay ignored. A BBS
    // started without a reset would be deaf to SIGTERM or SIGHUP.
    sigemptyset(&blocked);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        sigaddset(&blocked, signal);
    }
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {
    }, previous[6];
    ignore.sa_handler = SIG_IGN;
    const int signals[6] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR2};
    for (int i = 0; i < 6; ++i) {
        ::sigaction(signals[i], &ignore, &previous[i]);
    }

    const int fd = call.accepted.get();
    // ExpandCommandLine puts the socket's number for %H and 4 for %N, even inside single quotes.
    // The words are split afterwards, so 'node %N' arrives as the one argument "node 4", and the
    // escaped quote within double quotes arrives as a"b.
    RunBbs({dir.path(),
            nodes::ExpandCommandLine("bbs_probe " + dir.file("report") + " %H 'node %N' \"a\\\"b\"",
                                     fd, 4),
            Hidden, fd, 4});

    // The server's signal state is restored before the report is checked, because a failing ASSERT
    // leaves the function and would hand ignored signals to later tests.
    for (int i = 0; i < 6; ++i) {
        ::sigaction(signals[i], &previous[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    Report report = readReport(dir.file("report"));
    ASSERT_FALSE(report.empty());
    // The path is made canonical because the process reports its directory with symbolic links
    // resolved.
    EXPECT_EQ(report["cwd"], std::filesystem::canonical(dir.path()).string());
    // A session id equal to the pid means that the BBS leads a session of its own, apart from the
    // server's.
    EXPECT_EQ(report["sid"], report["pid"]);
    // The exact list also proves absence: the UDP socket, the socket pair, the other call and the
    // descriptor without close-on-exec would each add a number.
    EXPECT_EQ(report["fds"], "0,1,2," + std::to_string(fd) + ",");
    EXPECT_EQ(report["fd0"], "/dev/null");
    EXPECT_EQ(report["fd1"], "/dev/null");
    EXPECT_EQ(report["fd2"], "/dev/null");
    EXPECT_EQ(report["blocked"], "");
    for (const char* name : {"SIGPIPE", "SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR2"}) {
        EXPECT_EQ(report[name], "default") << name;
    }
    EXPECT_EQ(report["arg2"], std::to_string(fd));
    EXPECT_EQ(report["arg3"], "node 4");
    EXPECT_EQ(report["arg4"], "a\"b");
    EXPECT_EQ(report["socket_nonblocking"], "1");

    // The probe spoke to the caller over the very same connection.
    char buffer[64] = {};
    // The probe has ended by now, so its greeting is already waiting. MSG_DONTWAIT turns a missing
    // one into a failure instead of a hang.
    const ssize_t n = ::recv(call.caller.get(), buffer, sizeof buffer - 1, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
              "hello from the probe\r\n");
    // The server's own copy stays close-on-exec.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(BbsProcess, BbsesStartedTogetherGetOnlyTheirOwnCaller) {
    // Handlers for different callers start their BBSes at the same moment; no
    // child may take another caller's socket along.
    TempDir dir;
    constexpr int Handlers = 4;
    constexpr int StartsEach = 10;
    // All calls are open before the first thread starts, so during every start there are other
    // callers' sockets that could leak into the child.
    std::vector<LoopbackCall> calls(Handlers);
    std::vector<std::thread> handlers;
    for (int h = 0; h < Handlers; ++h) {
        // h is captured by value, since the loop changes it while the thread runs.
        handlers.emplace_back([&, h] {
            const int fd = calls[static_cast<std::size_t>(h)].accepted.get();
            for (int i = 0; i < StartsEach; ++i) {
                const std::string report =
                    dir.file("report" + std::to_string(h) + "-" + std::to_string(i));
                RunBbs({"", "bbs_probe " + report + " " + std::to_string(fd), Hidden, fd, h + 1});
            }
        });
    }
    for (std::thread& handler : handlers) {
        handler.join();
    }
    for (int h = 0; h < Handlers; ++h) {
        const std::string own = std::to_string(calls[static_cast<std::size_t>(h)].accepted.get());
        for (int i = 0; i < StartsEach; ++i) {
            Report report =
                readReport(dir.file("report" + std::to_string(h) + "-" + std::to_string(i)));
            // One foreign socket in any of the 40 starts would show as an extra number here.
            EXPECT_EQ(report["fds"], "0,1,2," + own + ",") << "handler " << h << " start " << i;
        }
    }
}

struct ProgramCase {
    const char* name;
    const char* program;  // as written on the command line
    bool serverInOwnDir;  // the server's current directory: its program's directory, else /
};

// Makes GoogleTest print the case's name in messages instead of the bytes of the struct.
void PrintTo(const ProgramCase& c, std::ostream* out) {
    *out << c.name;
}

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ProgramLookup : public BbsProcess, public testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramLookup, FindsTheBbs) {
    const ProgramCase& c = GetParam();
    TempDir dir;
    const std::string own = platform::ownProgramDirectory();
    // Only the program's own directory can supply the bare name.
    ASSERT_EQ(::setenv("PATH", "/usr/bin:/bin", 1), 0);
    ASSERT_EQ(::chdir(c.serverInOwnDir ? own.c_str() : "/"), 0);
    std::string program = c.program;
    // The helper's full path is known only at run time, so the case carries a placeholder.
    if (program == "{absolute}") {
        program = helper("bbs_probe");
    }
    // The working directory holds no probe, so a relative path must be taken from ours.
    RunBbs({dir.path(), program + " " + dir.file("report"), Hidden, -1, 1});
    // A BBS that was not found leaves no report, and the empty value then differs from the
    // directory. The match thus shows both that it ran and where.
    EXPECT_EQ(readReport(dir.file("report"))["cwd"],
              std::filesystem::canonical(dir.path()).string());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ProgramLookup,
    testing::Values(ProgramCase{"BareNameBesideTheServer", "bbs_probe", false},
                    ProgramCase{"RelativeToTheServersDirectory", "./bbs_probe", true},
                    ProgramCase{"AbsolutePath", "{absolute}", false},
                    ProgramCase{"QuotedName", "'bbs_probe'", false}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

struct UnstartableCase {
    const char* name;
    const char* commandLine;  // {report} names the report file, {probe} the probe's path
    const char* workingDir;   // {file} names a regular file
};

void PrintTo(const UnstartableCase& c, std::ostream* out) {
    *out << c.name;
}

class Unstartable : public BbsProcess, public testing::WithParamInterface<UnstartableCase> {};

TEST_P(Unstartable, ReturnsAtOnceWithNothingStarted) {
    const UnstartableCase& c = GetParam();
    TempDir dir;
    std::ofstream(dir.file("file")) << "data\n";
    // Works on its own copy of the text and replaces the first occurrence of each key, which is
    // enough as no case names a key twice.
    auto substituted = [&](std::string text) {
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"{report}", dir.file("report")},
              {"{probe}", helper("bbs_probe")},
              {"{file}", dir.file("file")}}) {
            if (const auto at = text.find(key); at != std::string::npos) {
                text.replace(at, key.size(), value);
            }
        }
        return text;
    };
    const int before = openDescriptorCount();
    const auto took = timed([&] {
        RunBbs({substituted(c.workingDir), substituted(c.commandLine), Hidden, -1, 1});
    });
    // The return must be prompt as well as clean: a failed start may not be waited on like a
    // running BBS.
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(std::filesystem::exists(dir.file("report")));
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_TRUE(noChildLeft());
}

// The malformed command lines still name a working probe and a report file, so a parser that let
// the open quote or the last backslash pass would start the probe and leave a report. {file} is
// created without execute permission, so it cannot be run, and being a regular file it cannot be
// entered as a directory either.
INSTANTIATE_TEST_SUITE_P(
    Commands, Unstartable,
    testing::Values(UnstartableCase{"EmptyCommand", "", ""},
                    UnstartableCase{"OnlyBlanks", "  \t ", ""},
                    UnstartableCase{"UnbalancedQuote", "{probe} {report} 'node", ""},
                    UnstartableCase{"TrailingBackslash", "{probe} {report} \\", ""},
                    UnstartableCase{"MissingProgram", "no-such-bbs-program {report}", ""},
                    UnstartableCase{"MissingProgramPath", "/nonexistent/bbs {report}", ""},
                    UnstartableCase{"NotAProgram", "{file} {report}", ""},
                    UnstartableCase{"MissingWorkingDirectory", "{probe} {report}",
                                    "/nonexistent/dir"},
                    UnstartableCase{"FileAsWorkingDirectory", "{probe} {report}", "{file}"}),
    [](const testing::TestParamInfo<UnstartableCase>& info) { return info.param.name; });

TEST_F(BbsProcess, NothingStartsOnceTheApplicationIsTerminating) {
    TempDir dir;
    // The command is one that would run and write its report, so only the flag, set beforehand,
    // can be what holds it back.
    ApplicationTerminating = true;
    const auto took = timed([&] {
        RunBbs({"", helper("bbs_probe") + " " + dir.file("report"), Hidden, -1, 1});
    });
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(std::filesystem::exists(dir.file("report")));
    EXPECT_TRUE(noChildLeft());
}

TEST_F(BbsProcess, ShutdownEndsEveryRunningBbsPromptly) {
    TempDir dir;
    constexpr int Count = 3;
    std::atomic<int> returned{0};
    // Sized beforehand so that each thread writes just its own element without a lock; the
    // elements are read after the joins.
    std::vector<std::chrono::steady_clock::time_point> ends(Count);
    std::vector<std::thread> handlers;
    for (int node = 0; node < Count; ++node) {
        handlers.emplace_back([&, node] {
            const std::string pidFile = dir.file("pid" + std::to_string(node));
            RunBbs({"", helper("bbs_sleep") + " " + pidFile + " 60", Hidden, -1, node + 1});
            ends[static_cast<std::size_t>(node)] = std::chrono::steady_clock::now();
            ++returned;
        });
    }
    std::vector<pid_t> pids;
    for (int node = 0; node < Count; ++node) {
        // Waiting for every pid makes sure the BBSes are running. Set too early, the flag would
        // merely keep them from starting, which is a different path.
        pids.push_back(waitForPid(dir.file("pid" + std::to_string(node))));
        EXPECT_GT(pids.back(), 0);
    }
    // Shows that the handlers are really held by their BBSes, so that the later return is due to
    // the flag.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(returned.load(), 0);

    // Taken before the flag is set, so the measured time covers the whole shutdown.
    const auto shutdown = std::chrono::steady_clock::now();
    ApplicationTerminating = true;
    for (std::thread& handler : handlers) {
        handler.join();
    }
    for (int node = 0; node < Count; ++node) {
        EXPECT_LT(ends[static_cast<std::size_t>(node)] - shutdown, 1s) << "node " << node + 1;
        EXPECT_FALSE(processExists(pids[static_cast<std::size_t>(node)])) << "node " << node + 1;
    }
    EXPECT_TRUE(noChildLeft());
}

// The flag and its wake go together, however often they are set and reset:
// a wait that polls the wake sees exactly what a reader of the flag sees.
TEST_F(BbsProcess, TerminatingFlagsWakeIsReadableExactlyWhileItIsSet) {
    // A zero timeout makes this a look rather than a wait; poll returns 1 when the handle is
    // readable.
    const auto readable = [] {
        pollfd wake{ApplicationTerminating.WakeHandle(), POLLIN, 0};
        return ::poll(&wake, 1, 0) == 1;
    };
    // poll skips negative descriptors, so an invalid handle would pass for a wake that is never
    // readable.
    ASSERT_GE(ApplicationTerminating.WakeHandle(), 0);
    // Repeated values matter here. If every true added a wake and every false took one away, the
    // handle would still be readable after true, true, false.
    for (const bool value : {false, true, true, false, false, true, false}) {
        ApplicationTerminating = value;
        EXPECT_EQ(ApplicationTerminating.load(), value);
        EXPECT_EQ(readable(), value);
    }
}

// A main thread that ends after the first slice leaves the look to the watch.
TEST_F(BbsProcess, BbsWhoseMainThreadEndsLaterIsEndedThen) {
    TempDir dir;
    const std::string pidFile = dir.file("pid");
    const auto took = timed([&] {
        RunBbs({"", helper("bbs_leader_exits") + " " + pidFile + " 400", Hidden, -1, 1});
    });
    EXPECT_LT(took, 30s);
    const pid_t pid = waitForPid(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(noChildLeft());
}

// On Linux a process whose main thread has ended is not reported to its parent as finished while
// other threads run. Waiting for the exit alone would therefore last as long as the other thread;
// RunBbs has to notice the main thread's end and finish the process itself.
TEST_F(BbsProcess, BbsWhoseMainThreadEndsIsEndedThen) {
    TempDir dir;
    const std::string pidFile = dir.file("pid");
    // Its other thread would keep it for a minute.
    const auto took = timed([&] {
        RunBbs({"", helper("bbs_leader_exits") + " " + pidFile, Hidden, -1, 1});
    });
    // Generous for a slow machine, yet below the other thread's minute, so sitting it out cannot
    // pass.
    EXPECT_LT(took, 30s);
    const pid_t pid = waitForPid(pidFile);
    // Without a real pid the check that the process is gone would prove nothing.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
