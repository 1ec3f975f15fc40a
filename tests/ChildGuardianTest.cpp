#include "platform/ChildGuardian.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "Callers.h"
#include "ChildChecks.h"
#include "e2e/ServerProcess.h"
#include "platform/UniqueFd.h"

using namespace std::chrono_literals;
using platform::UniqueFd;

namespace {

using testing_support::helper;
using testing_support::processEnded;
using testing_support::processesWorkingIn;
using testing_support::TempDir;
using testing_support::waitUntil;

// A process that starts a guardian as the server does (guardian_host), with
// its children working in a directory of their own.
class GuardianHost {
public:
    GuardianHost(const std::string& mode, const std::string& dir) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        input_.reset(input[1]);
        output_.reset(output[0]);
        const UniqueFd hostInput(input[0]);
        const UniqueFd hostOutput(output[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, hostInput.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, hostOutput.get(), 1);
        const std::string program = helper("guardian_host");
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                                const_cast<char*>(dir.c_str()), nullptr};
        const int error =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("posix_spawn of guardian_host");
        }
    }
    ~GuardianHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The next line it says, without its line feed; empty after 30 s.
    std::string nextLine() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            if (const auto end = said_.find('\n'); end != std::string::npos) {
                std::string line = said_.substr(0, end);
                said_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd ready{output_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return "";
            }
            char buffer[256];
            const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
            if (got <= 0) {
                return "";
            }
            said_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Its first guardian's pid, as its first line says it; -1 for another line.
    pid_t firstGuardian() {
        const std::string first = nextLine();
        return first.rfind("guardian ", 0) == 0 ? std::stoi(first.substr(9)) : -1;
    }

    // Its guardian's pid, once it has said it and that its children run.
    pid_t waitUntilReady() {
        const pid_t guardian = firstGuardian();
        return nextLine() == "ready" ? guardian : -1;
    }

    void kill() const { ::kill(pid_, SIGKILL); }
    void endInput() { input_.reset(); }

    // Its exit status once it has ended, within the time.
    std::optional<int> exitStatus(std::chrono::milliseconds within) {
        int status = 0;
        const bool ended =
            waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, within);
        if (!ended) {
            return std::nullopt;
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::string said_;
};

// Children are started and ended on eight threads without a pause when the
// parent is killed, so some are between their start and their program: none
// of them, and none of those that stay, outlives the guardian's work.
TEST(ChildGuardian, KilledParentLeavesNoChildNotEvenOneThatWasStarting) {
    TempDir dir;
    GuardianHost host("churn", dir.path());
    const pid_t guardian = host.waitUntilReady();
    ASSERT_GT(guardian, 0);
    ASSERT_GE(processesWorkingIn(dir.path()), 2);
    host.kill();
    ASSERT_TRUE(host.exitStatus(5s));
    EXPECT_TRUE(waitUntil([&] { return processEnded(guardian); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return processesWorkingIn(dir.path()) == 0; }, 5s))
        << processesWorkingIn(dir.path()) << " children left";
}

// A guardian that does not read (stopped) fills its channel: the copy that
// finds it full is not given, at once, and the guardian then takes the rest.
TEST(ChildGuardian, AFullChannelSkipsTheCopyWithoutWaiting) {
    TempDir dir;
    GuardianHost host("full", dir.path());
    const pid_t guardian = host.firstGuardian();
    ASSERT_GT(guardian, 0);
    EXPECT_EQ(host.nextLine(), "full error=" + std::to_string(EAGAIN));
    ASSERT_EQ(host.nextLine(), "ready");
    host.kill();
    ASSERT_TRUE(host.exitStatus(5s));
    EXPECT_TRUE(waitUntil([&] { return processEnded(guardian); }, 10s));
}

// A guardian killed while threads start children is replaced by one that a
// process with threads forks; it guards the children started before and
// after, and the first one's loss leaves none behind.
TEST(ChildGuardian, ARestartedGuardianTakesOverEveryChild) {
    TempDir dir;
    GuardianHost host("restart", dir.path());
    const pid_t lost = host.firstGuardian();
    ASSERT_GT(lost, 0);
    const pid_t guardian = host.waitUntilReady();
    ASSERT_GT(guardian, 0);
    EXPECT_NE(guardian, lost);
    EXPECT_TRUE(processEnded(lost));
    ASSERT_GE(processesWorkingIn(dir.path()), 2);  // one started before the loss, one after
    host.kill();
    ASSERT_TRUE(host.exitStatus(5s));
    EXPECT_TRUE(waitUntil([&] { return processEnded(guardian); }, 5s));
    EXPECT_TRUE(waitUntil([&] { return processesWorkingIn(dir.path()) == 0; }, 5s))
        << processesWorkingIn(dir.path()) << " children left";
}

// A child that has ended is forgotten at once: what it left in its process
// group is not the guardian's to kill, and its group's number may pass on.
TEST(ChildGuardian, ForgetsAChildThatHasEnded) {
    TempDir dir;
    GuardianHost host("forget", dir.path());
    const pid_t guardian = host.waitUntilReady();
    ASSERT_GT(guardian, 0);
    const pid_t left = testing_support::waitForPid(dir.file("left"));
    ASSERT_GT(left, 0);
    host.kill();
    ASSERT_TRUE(host.exitStatus(5s));
    ASSERT_TRUE(waitUntil([&] { return processEnded(guardian); }, 5s));
    EXPECT_FALSE(processEnded(left));
    ::kill(left, SIGKILL);
}

// A parent that ends normally, having ended its children, leaves no guardian;
// the guardian is no child of it, so the parent never has it to reap.
TEST(ChildGuardian, EndsWithItsParentAndIsNoChildOfIt) {
    TempDir dir;
    GuardianHost host("exit", dir.path());
    const pid_t guardian = host.waitUntilReady();
    ASSERT_GT(guardian, 0);
    std::ifstream stat("/proc/" + std::to_string(guardian) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::string afterName = text.substr(text.rfind(')') + 4);
    EXPECT_NE(afterName.substr(0, afterName.find(' ')), std::to_string(host.pid()));
    host.endInput();
    const auto status = host.exitStatus(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitUntil([&] { return processEnded(guardian); }, 5s));
    EXPECT_EQ(processesWorkingIn(dir.path()), 0);
}

TEST(ChildGuardian, NoneRunsUnlessStarted) {
    EXPECT_EQ(platform::ChildGuardian::pid(), -1);
    EXPECT_EQ(platform::ChildGuardian::reserve().entry(), nullptr);
    EXPECT_EQ(platform::ChildGuardian::endNotice(), -1);
}

}  // namespace
