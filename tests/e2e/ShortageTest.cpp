// The built program at the edge of the machine's limits, as an unprivileged
// user with a low task or descriptor limit: callers beyond what the limit
// allows hear BUSY, none is lost, the log says why in a line a second, the
// server recovers, and a close request still ends it with its settings saved.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "UnusedUser.h"
#include "e2e/Reading.h"
#include "e2e/ServerProcess.h"
#include "e2e/UserServer.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;
namespace fs = std::filesystem;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

struct ShortageCase {
    const char* name;
    std::string limit;  // prlimit's option
    int callers;
    std::set<std::string> reasons;  // what the log may give
};

void PrintTo(const ShortageCase& shortage, std::ostream* out) {
    *out << shortage.name;
}

// How many callers the log accounts for, per reason: one for each line it
// wrote, and the count of each summary of those it left out.
struct BusyLog {
    std::map<std::string, long> callers;
    std::map<std::string, long> lines;
    long total() const {
        long sum = 0;
        for (const auto& [reason, count] : callers) {
            sum += count;
        }
        return sum;
    }
};

BusyLog busyLog(const std::string& log) {
    BusyLog found;
    static const std::regex line(R"(busy from=127\.0\.0\.1:\d+ reason=(\w+))");
    static const std::regex summary(R"(busy reason=(\w+) from=127\.0\.0\.1 more=(\d+) seconds=1)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        ++found.callers[(*it)[1]];
        ++found.lines[(*it)[1]];
    }
    for (auto it = std::sregex_iterator(log.begin(), log.end(), summary);
         it != std::sregex_iterator(); ++it) {
        found.callers[(*it)[1]] += std::atol((*it)[2].str().c_str());
    }
    return found;
}

std::size_t entriesIn(const fs::path& dir) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(dir, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        ++count;
    }
    return count;
}

std::size_t descriptorsOf(pid_t pid) {
    return entriesIn("/proc/" + std::to_string(pid) + "/fd");
}

std::size_t threadsOf(pid_t pid) {
    return entriesIn("/proc/" + std::to_string(pid) + "/task");
}

class Shortage : public testing::TestWithParam<ShortageCase> {};

TEST_P(Shortage, CallersBeyondTheLimitHearBusyAndACloseStillSavesTheSettings) {
    if (!testing_support::UnusedUser::available()) {
        GTEST_SKIP() << "needs root and setpriv to run the program as a user of its own";
    }
    const ShortageCase& shortage = GetParam();
    const testing_support::UnusedUser user;
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    // Max. Connections above its range: the close saves it clamped, so the
    // file shows that it was written.
    server.writeSettings(ServerProcess::settingsText(port, 5000, 2, server.dir().string(),
                                                     std::string(SOAK_BBS) + " %H %N"));
    // The user owns the directory, so that the close can write the settings.
    ASSERT_TRUE(
        testing_support::runAsUser(server, user, {"/usr/bin/prlimit", shortage.limit, "--"}));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    // The server's own descriptors and threads, before any caller.
    const auto descriptors = [&] { return descriptorsOf(server.pid()); };
    const std::size_t idleDescriptors = descriptors();
    const std::size_t idleThreads = threadsOf(server.pid());

    // Every caller at once, each with its first line and its order for the
    // BBS in one write: hold the node until the caller hangs up.
    const auto started = std::chrono::steady_clock::now();
    std::vector<platform::UniqueFd> callers;
    for (int i = 0; i < shortage.callers; ++i) {
        callers.push_back(testing_support::connectCaller(port));
        testing_support::sendAll(callers.back().get(), "\r\nhold\r\n");
    }
    // What each caller heard: its BBS ("ready"), or BUSY and the end.
    std::vector<std::size_t> servedCallers;
    int busy = 0;
    std::vector<std::string> lost;
    for (std::size_t i = 0; i < callers.size(); ++i) {
        const int fd = callers[i].get();
        const std::string heard = testing_support::readExactly(fd, Greeting.size(), 30000);
        const std::string line = testing_support::readUntilText(fd, "\r\n");
        if (heard == Greeting && line.rfind("ready ", 0) == 0) {
            servedCallers.push_back(i);
        } else if (heard == Greeting && line == "BUSY\r\n" && testing_support::streamEnds(fd)) {
            ++busy;
        } else {
            // By the caller's port, which the log names.
            sockaddr_in self{};
            socklen_t length = sizeof self;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
            lost.push_back("port " + std::to_string(ntohs(self.sin_port)) + " heard \"" + heard +
                           line + "\"");
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Each BUSY is in the log with its reason, the storm summarised each
    // second. A BBS whose pidfd could not be had once it had started is
    // killed, and its caller hears BUSY after the BBS's first words: those
    // are counted as refused too.
    std::map<std::size_t, std::string> afterReady;
    int late = 0;
    const bool accounted = testing_support::waitUntil(
        [&] {
            late = 0;
            for (const std::size_t i : servedCallers) {
                char buffer[256];
                ssize_t got = 0;
                while ((got = ::recv(callers[i].get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    afterReady[i].append(buffer, static_cast<std::size_t>(got));
                }
                late += afterReady[i].find("BUSY\r\n") != std::string::npos ? 1 : 0;
            }
            return busyLog(server.standardError()).total() == busy + late;
        },
        10s);
    const int served = static_cast<int>(servedCallers.size()) - late;
    std::printf(
        "%s: %d callers: %d served, %d BUSY (%d of them after their BBS began), %zu lost in "
        "%.1f s\n",
        shortage.name, shortage.callers, served, busy + late, late, lost.size(), seconds);
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first heard: " << lost.front() << "\n"
                              << server.standardError();
    EXPECT_GE(served, 10) << server.standardError();
    EXPECT_GE(busy, 1);
    EXPECT_TRUE(accounted) << busyLog(server.standardError()).total() << " in the log for "
                           << busy + late << " callers:\n"
                           << server.standardError();
    const BusyLog log = busyLog(server.standardError());
    for (const auto& [reason, lines] : log.lines) {
        EXPECT_TRUE(shortage.reasons.count(reason)) << reason;
        EXPECT_LE(lines, seconds + 2) << reason;
    }

    // Once the callers have gone, so have their BBS, and the server's threads
    // and descriptors for them: then a new caller is served.
    callers.clear();
    EXPECT_TRUE(testing_support::waitUntil(
        [&] {
            return testing_support::processesWorkingIn(server.dir()) == 0 &&
                   threadsOf(server.pid()) <= idleThreads && descriptors() <= idleDescriptors;
        },
        20s))
        << threadsOf(server.pid()) << " threads, " << descriptors() << " descriptors";
    auto again = testing_support::connectCaller(port);
    testing_support::sendAll(again.get(), "\r\nhold\r\n");
    EXPECT_EQ(testing_support::readExactly(again.get(), Greeting.size() + 8),
              Greeting + "ready 1 ");

    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(15s)) << "the close request was not heard";
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_EQ(server.settings(), ServerProcess::settingsText(port, 1024, 2, server.dir().string(),
                                                             std::string(SOAK_BBS) + " %H %N"));
    EXPECT_TRUE(testing_support::waitUntil(
        [&] { return testing_support::processesOf(user.uid()).empty(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Shortage,
    testing::Values(
        // Each caller is a thread and a BBS: well before 150 of them, the
        // user's 80 tasks would be gone.
        ShortageCase{"OutOfTasks", "--nproc=80", 150, {"tasks", "threads"}},
        // Each caller is its socket and its BBS's pidfd, and more while the
        // BBS starts.
        ShortageCase{"OutOfDescriptors", "--nofile=128", 300, {"descriptors"}},
        // Each caller is a thread's stack (256 KiB) and a little memory: about
        // 190 MiB at the start, so a 300 MB address space holds a few hundred.
        // Whatever runs short (a thread's stack, an allocation, a process),
        // the server goes on.
        ShortageCase{"OutOfAddressSpace", "--as=300000000", 600, {"threads", "memory", "tasks"}},
        // Closer to the start's size: allocations fail as well, on the
        // callers' threads, the log's writer and the window's thread.
        ShortageCase{
            "OutOfMemoryForAllocations", "--as=240000000", 400, {"threads", "memory", "tasks"}}),
    [](const testing::TestParamInfo<ShortageCase>& info) { return std::string(info.param.name); });

}  // namespace
