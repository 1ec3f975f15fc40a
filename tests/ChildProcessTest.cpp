#include "platform/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include "ChildChecks.h"
#include "CountedAllocations.h"
#include "e2e/Commands.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/CommandWords.h"
#include "platform/MainThreadWatch.h"
#include "platform/Pipe.h"
#include "platform/UniqueFd.h"

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::MainThreadWatch;
using platform::SpawnRequest;

namespace {

using testing_support::helper;
using testing_support::noChildLeft;
using testing_support::openDescriptorCount;
using testing_support::processExists;
using testing_support::readReport;
using testing_support::Report;
using testing_support::TempDir;
using testing_support::waitForPid;

// Polls in slices, as the BBS wait does, up to a generous bound.
bool endsWithin(ChildProcess& child, std::chrono::seconds bound) {
    for (auto until = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < until;) {
        if (child.waitForEnd(100ms)) {
            return true;
        }
    }
    return false;
}

TEST(ChildProcess, ChildThatExitsIsReapedAndItsDescriptorClosed) {
    const int before = openDescriptorCount();
    {
        ChildProcess child =
            ChildProcess::spawn({"/bin/true", {"true"}, "", {-1, -1, -1}, {}, {}, {}});
        const pid_t pid = child.pid();
        EXPECT_TRUE(endsWithin(child, 30s));
        child.terminate();
        EXPECT_FALSE(processExists(pid));
        EXPECT_EQ(openDescriptorCount(), before);
    }
    EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, ExitWakesTheWaitBeforeTheSliceEnds) {
    ChildProcess child = ChildProcess::spawn({"/bin/true", {"true"}, "", {-1, -1, -1}, {}, {}, {}});
    // A slice far longer than any test run: only the exit can end it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(child.waitForEnd(std::chrono::hours(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ChildProcess, RunningChildHasNotEnded) {
    TempDir dir;
    ChildProcess child = ChildProcess::spawn(
        {helper("bbs_sleep"), {"bbs_sleep", dir.file("pid"), "60"}, "", {-1, -1, -1}, {}, {}, {}});
    ASSERT_EQ(waitForPid(dir.file("pid")), child.pid());
    EXPECT_FALSE(child.waitForEnd(200ms));
}

TEST(ChildProcess, MainThreadEndWhileAnotherRunsCountsAsTheEnd) {
    TempDir dir;
    ChildProcess child = ChildProcess::spawn({helper("bbs_leader_exits"),
                                              {"bbs_leader_exits", dir.file("pid")},
                                              "",
                                              {-1, -1, -1},
                                              {},
                                              {},
                                              {}});
    ASSERT_EQ(waitForPid(dir.file("pid")), child.pid());
    // Its other thread would keep it for a minute.
    EXPECT_TRUE(endsWithin(child, 30s));
    const pid_t pid = child.pid();
    child.terminate();
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(noChildLeft());
}

// Where the watch looks for the main thread's end, a wait needs no slices:
// one wait, however long, wakes at that end. Without the watch (no /proc) the
// wait looks for it itself after each slice.
class MainThreadEnd : public testing::TestWithParam<bool> {
protected:
    void TearDown() override { MainThreadWatch::setEnabled(true); }
};

TEST_P(MainThreadEnd, WaitEndsSoonAfterTheMainThreadOfAChildThatRunsOn) {
    const bool watched = GetParam();
    MainThreadWatch::setEnabled(watched);
    TempDir dir;
    // Its main thread ends after the first slice, its other thread a minute later.
    ChildProcess child = ChildProcess::spawn({helper("bbs_leader_exits"),
                                              {"bbs_leader_exits", dir.file("pid"), "300"},
                                              "",
                                              {-1, -1, -1},
                                              {},
                                              {},
                                              {}});
    EXPECT_EQ(child.watchMainThread(), watched);
    ASSERT_EQ(waitForPid(dir.file("pid")), child.pid());
    if (watched) {
        EXPECT_TRUE(child.waitForEnd(std::chrono::hours(1)));
    } else {
        EXPECT_TRUE(endsWithin(child, 30s));
    }
    const pid_t pid = child.pid();
    child.terminate();
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(Ways, MainThreadEnd, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Watched") : std::string("Sliced");
                         });

// With no memory to be had (an address-space limit), the watch goes on: its
// first round, which cannot copy the list it has just begun, looks at the
// list in place, and the child whose main thread ended is ended all the same.
TEST(ChildProcess, TheWatchGoesOnWhenNoAllocationSucceeds) {
    TempDir dir;
    // Its main thread ends after 300 ms, its other thread a minute later.
    ChildProcess child = ChildProcess::spawn({helper("bbs_leader_exits"),
                                              {"bbs_leader_exits", dir.file("pid"), "300"},
                                              "",
                                              {-1, -1, -1},
                                              {},
                                              {},
                                              {}});
    ASSERT_TRUE(child.watchMainThread());
    bool ended = false;
    {
        const testing_support::AllocationFailure failing;
        ended = child.waitForEnd(30s);
    }
    EXPECT_TRUE(ended);
    const pid_t pid = child.pid();
    child.terminate();
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(noChildLeft());
}

// A wait that sleeps long wakes when the descriptor it is given becomes
// readable, as the stop's wake does, and the child goes on.
TEST(ChildProcess, WaitWakesOnItsWakeDescriptor) {
    TempDir dir;
    ChildProcess child = ChildProcess::spawn(
        {helper("bbs_sleep"), {"bbs_sleep", dir.file("pid"), "60"}, "", {-1, -1, -1}, {}, {}, {}});
    ASSERT_TRUE(child.watchMainThread());
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    platform::UniqueFd wakeRead(wake[0]), wakeWrite(wake[1]);
    std::thread waker([&] {
        waitForPid(dir.file("pid"));
        ASSERT_EQ(::write(wakeWrite.get(), "x", 1), 1);
    });
    EXPECT_FALSE(child.waitForEnd(std::chrono::hours(1), wakeRead.get()));
    waker.join();
    EXPECT_TRUE(processExists(child.pid()));
    child.terminate();
    EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, TerminateKillsARunningChildAndReapsIt) {
    TempDir dir;
    pid_t pid = -1;
    {
        ChildProcess child = ChildProcess::spawn({helper("bbs_sleep"),
                                                  {"bbs_sleep", dir.file("pid"), "60"},
                                                  "",
                                                  {-1, -1, -1},
                                                  {},
                                                  {},
                                                  {}});
        pid = child.pid();
        ASSERT_EQ(waitForPid(dir.file("pid")), pid);
        // Dropped without terminate(): the owner still kills and reaps it.
    }
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(noChildLeft());
}

// How the child ended, as the log reports it: its own exit code or signal,
// or the kill of one that still ran.
struct ExitCase {
    const char* name;
    const char* script;  // for /bin/sh -c
    bool waitsForTheEnd;
    bool signalled;
    int value;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class ChildExitStatus : public testing::TestWithParam<ExitCase> {};

TEST_P(ChildExitStatus, IsKnownOnceReaped) {
    const ExitCase& c = GetParam();
    ChildProcess child =
        ChildProcess::spawn({"/bin/sh", {"sh", "-c", c.script}, "", {-1, -1, -1}, {}, {}, {}});
    EXPECT_FALSE(child.exitStatus());
    if (c.waitsForTheEnd) {
        ASSERT_TRUE(endsWithin(child, 30s));
    }
    child.terminate();
    ASSERT_TRUE(child.exitStatus());
    EXPECT_EQ(child.exitStatus()->signalled, c.signalled);
    EXPECT_EQ(child.exitStatus()->value, c.value);
    const ChildProcess moved = std::move(child);
    EXPECT_TRUE(moved.exitStatus()) << "the status moves with the child";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ChildExitStatus,
    testing::Values(ExitCase{"ExitCode", "exit 3", true, false, 3},
                    ExitCase{"Success", "exit 0", true, false, 0},
                    ExitCase{"OwnSignal", "kill -TERM $$", true, true, SIGTERM},
                    ExitCase{"StillRunningIsKilled", "exec sleep 60", false, true, SIGKILL}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(ChildProcess, GivenDescriptorBecomesTheChildsOutput) {
    auto [readEnd, writeEnd] = platform::openPipe();
    ChildProcess child = ChildProcess::spawn(
        {"/bin/echo", {"echo", "out there"}, "", {-1, writeEnd.get(), -1}, {}, {}, {}});
    writeEnd.reset();
    // End of file comes only if no other copy of the write end leaked anywhere.
    std::string output;
    char buffer[64];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(output, "out there\n");
    EXPECT_TRUE(endsWithin(child, 30s));
}

// The ambient set of the calling thread, as /proc shows it.
std::string AmbientSetOfThisThread() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapAmb:", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return "";
}

// A thread with an ambient capability, as a service's is: the program it
// starts must not inherit it (the kernel would pass it through an exec).
TEST(ChildProcess, ChildStartsWithoutTheAmbientCapabilitiesOfItsStarter) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, sets), 0);
    const __user_cap_data_struct before[_LINUX_CAPABILITY_U32S_3] = {sets[0], sets[1]};
    sets[0].inheritable |= 1U << CAP_NET_BIND_SERVICE;
    if (::syscall(SYS_capset, &header, sets) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0) {
        GTEST_SKIP() << "this thread cannot take CAP_NET_BIND_SERVICE into its ambient set";
    }
    ASSERT_EQ(AmbientSetOfThisThread(), "0000000000000400");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    ChildProcess child = ChildProcess::spawn({"/bin/grep",
                                              {"grep", "^CapAmb:", "/proc/self/status"},
                                              "",
                                              {-1, writeEnd.get(), -1},
                                              {},
                                              {},
                                              {}});
    writeEnd.reset();
    std::string output;
    char buffer[64];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(endsWithin(child, 30s));
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    ::syscall(SYS_capset, &header, before);
    EXPECT_EQ(output, "CapAmb:\t0000000000000000\n");
}

struct FailureCase {
    const char* name;
    const char* program;    // "{file}" is a regular file in a temporary directory
    const char* directory;  // likewise; "" for our own
    int error;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class SpawnFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SpawnFailure, IsReportedAndLeavesNoChild) {
    const FailureCase& c = GetParam();
    TempDir dir;
    std::ofstream(dir.file("file")) << "data\n";
    auto substituted = [&](std::string text) {
        if (const auto at = text.find("{file}"); at != std::string::npos) {
            text.replace(at, 6, dir.file("file"));
        }
        return text;
    };
    try {
        ChildProcess child = ChildProcess::spawn(
            {substituted(c.program), {"x"}, substituted(c.directory), {-1, -1, -1}, {}, {}, {}});
        ADD_FAILURE() << "started pid " << child.pid();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), c.error) << error.what();
    }
    EXPECT_TRUE(noChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SpawnFailure,
    testing::Values(FailureCase{"MissingProgram", "/nonexistent/bbs", "", ENOENT},
                    FailureCase{"NotExecutable", "{file}", "", EACCES},
                    FailureCase{"DirectoryAsProgram", "/tmp", "", EACCES},
                    FailureCase{"RelativeProgram", "bin/true", "", EINVAL},
                    FailureCase{"MissingWorkingDirectory", "/bin/true", "/nonexistent/dir", ENOENT},
                    FailureCase{"FileAsWorkingDirectory", "/bin/true", "{file}", ENOTDIR},
                    FailureCase{"PathThroughAFile", "/bin/true", "{file}/sub", ENOTDIR}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// What lookup cannot see: the program file is there and executable, but the
// exec itself fails. The error comes back from the child with its errno.
struct ExecFailureCase {
    const char* name;
    const char* program;    // a path, or the content of an executable file in a temporary directory
    std::size_t wordBytes;  // the length of one more argument
    int error;
};

void PrintTo(const ExecFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class ExecFailure : public testing::TestWithParam<ExecFailureCase> {};

TEST_P(ExecFailure, ComesBackWithItsErrno) {
    const ExecFailureCase& c = GetParam();
    TempDir dir;
    std::string program = c.program;
    if (program.front() != '/') {
        std::ofstream(dir.file("program")) << program;
        std::filesystem::permissions(dir.file("program"), std::filesystem::perms::owner_all);
        program = dir.file("program");
    }
    std::vector<std::string> arguments{"x"};
    if (c.wordBytes > 0) {
        arguments.emplace_back(c.wordBytes, 'w');
    }
    const int before = openDescriptorCount();
    try {
        ChildProcess child =
            ChildProcess::spawn({program, arguments, "", {-1, -1, -1}, {}, {}, {}});
        ADD_FAILURE() << "started pid " << child.pid();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), c.error) << error.what();
        EXPECT_EQ(std::string(error.what()).rfind("execve", 0), 0u) << error.what();
    }
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(openDescriptorCount(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ExecFailure,
    testing::Values(
        ExecFailureCase{"NotAProgram", "neither a script nor a binary\n", 0, ENOEXEC},
        ExecFailureCase{"MissingInterpreter", "#!/nonexistent/interpreter\n", 0, ENOENT},
        // The kernel takes no single word of 128 KiB or more (with its final zero byte).
        ExecFailureCase{"OneWordOver128KiB", "/bin/true", 128 * 1024 + 1, E2BIG}),
    [](const testing::TestParamInfo<ExecFailureCase>& info) { return info.param.name; });

TEST(ChildProcess, WordJustBelowTheExecLimitStarts) {
    ChildProcess child = ChildProcess::spawn(
        {"/bin/true", {"true", std::string(128 * 1024 - 1, 'w')}, "", {-1, -1, -1}, {}, {}, {}});
    EXPECT_TRUE(endsWithin(child, 30s));
}

// A shortage of processes stays a shortage (EAGAIN), so that a caller can tell
// it from a BBS that cannot start. Shown in a process of our own, as a user
// without privileges whose process limit is used up.
TEST(ChildProcess, NoProcessLeftIsEagain) {
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(100);
        }
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
            ::_exit(101);
        }
        try {
            ChildProcess::spawn({"/bin/true", {"true"}, "", {-1, -1, -1}, {}, {}, {}});
            ::_exit(102);
        } catch (const std::system_error& error) {
            ::_exit(error.code().value() == EAGAIN ? 0 : 103);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100, 101: no unprivileged user; 102: started; 103: "
                                         "another error";
}

// A shortage of descriptors stays one too (EMFILE), also where the numbers
// left are all below a descriptor that the child inherits, which the start
// needs some of its own above.
TEST(ChildProcess, NoDescriptorAboveAnInheritedOneIsEmfile) {
    // A failed start before the limit, so that a sanitizer runtime does its
    // first-time checks of this path while it still has descriptors.
    EXPECT_THROW(ChildProcess::spawn({"/nonexistent/bbs", {"x"}, "", {-1, -1, -1}, {}, {}, {}}),
                 std::system_error);
    // Free numbers below it, none above.
    const platform::UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const platform::UniqueFd inherited(::fcntl(probe.get(), F_DUPFD_CLOEXEC, probe.get() + 8));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(inherited.get()) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    int error = 0;
    try {
        ChildProcess child = ChildProcess::spawn(
            {"/bin/true", {"true"}, "", {-1, -1, -1}, {inherited.get()}, {}, {}});
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(error, EMFILE) << std::strerror(error);
    EXPECT_TRUE(noChildLeft());
}

// Signals that come while children start, to us and to our process group
// (which a child belongs to until it has its own session): each is handled
// once, by us and never in a child that runs in our memory, and every child's
// program starts, with none of them blocked, pending or handled.
TEST(ChildProcess, SignalsDuringStartsAreNeitherLostNorHandledInAChild) {
    TempDir dir;
    const auto run = testing_support::runCommand(
        {helper("spawn_during_signals"), helper("bbs_probe"), dir.path(), "1000", "8"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::map<std::string, int> outcome;
    std::istringstream words(run.output);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        outcome[word.substr(0, equals)] = std::atoi(word.c_str() + equals + 1);
    }
    EXPECT_GT(outcome["sent"], 0) << run.output;
    EXPECT_EQ(outcome["handled"], outcome["sent"]) << run.output;
    EXPECT_EQ(outcome["lost"], 0) << run.output;
    EXPECT_EQ(outcome["elsewhere"], 0) << run.output;
    EXPECT_EQ(outcome["failed"], 0) << run.output;
    int reports = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        Report report = readReport(entry.path());
        EXPECT_EQ(report["blocked"], "") << entry.path();
        EXPECT_EQ(report["pending"], "") << entry.path();
        EXPECT_EQ(report["SIGUSR1"], "default") << entry.path();
        EXPECT_EQ(report["SIGTERM"], "default") << entry.path();
        ++reports;
    }
    // A SIGTERM to the group before a child had its own session was ours: the
    // child's program still runs.
    EXPECT_EQ(reports, outcome["started"]) << run.output;
}

TEST(ChildProcess, ClosedInheritedDescriptorIsAStartFailure) {
    // A number far above anything this test opens (a freed low number would be reused at once).
    const int closed = 900;
    ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
    EXPECT_THROW(ChildProcess::spawn({"/bin/true", {"true"}, "", {-1, -1, -1}, {closed}, {}, {}}),
                 std::system_error);
    EXPECT_TRUE(noChildLeft());
}

}  // namespace
