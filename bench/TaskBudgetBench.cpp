// What the task budget costs the accepting thread: a check far from every
// limit (one read of loadavg), a check near the user's limit that reuses the
// last count of /proc (one read of our own status), and a check that counts
// /proc afresh, with `children` extra processes running (as many BBS would).
// Run as root: the checks run in a child with a user of its own, whose task
// limit is counted (root's is not).
//   TaskBudgetBench [children, default 1000] [checks, default 20000]
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/TaskBudget.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsPerCheck(platform::TaskBudget& budget, int checks) {
    const auto start = Clock::now();
    for (int i = 0; i < checks; ++i) {
        platform::TaskBudget::Ticket ticket = budget.reserve(1, 1);
        if (!ticket.granted()) {
            std::printf("refused: the limit chosen is too low\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / checks;
}

long machineTasks() {
    FILE* file = std::fopen("/proc/loadavg", "r");
    long running = 0;
    long all = 0;
    double ignored = 0;
    if (file == nullptr || std::fscanf(file, "%lf %lf %lf %ld/%ld", &ignored, &ignored, &ignored,
                                       &running, &all) != 5) {
        std::exit(1);
    }
    std::fclose(file);
    return all;
}

void measure(int checks) {
    platform::TaskBudgetOptions far;
    far.userTaskLimit = 100'000'000;
    platform::TaskBudget farBudget(far);
    std::printf("far from every limit:             %6.2f us a check\n",
                microsecondsPerCheck(farBudget, checks));

    // Below the machine's total the quick check fails and our own part is counted.
    platform::TaskBudgetOptions near = far;
    near.userTaskLimit = machineTasks() / 2;
    platform::TaskBudget nearBudget(near);
    std::printf("near the user's limit, last count: %6.2f us a check\n",
                microsecondsPerCheck(nearBudget, checks));

    near.countInterval = std::chrono::milliseconds(0);
    platform::TaskBudget countingBudget(near);
    const int counts = std::max(1, checks / 100);
    const double us = microsecondsPerCheck(countingBudget, counts);
    long processes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const char first = entry.path().filename().string()[0];
        processes += first >= '1' && first <= '9';
    }
    std::printf("a fresh count of /proc:           %6.2f ms with %ld processes\n", us / 1000,
                processes);
}

}  // namespace

int main(int argc, char** argv) {
    const int children = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int checks = argc > 2 ? std::atoi(argv[2]) : 20000;
    std::vector<pid_t> sleepers;
    for (int i = 0; i < children; ++i) {
        pid_t pid = -1;
        char sleep[] = "sleep";
        char seconds[] = "600";
        char* words[] = {sleep, seconds, nullptr};
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, words, environ) == 0) {
            sleepers.push_back(pid);
        }
    }
    const pid_t measurer = ::fork();
    if (measurer == 0) {
        // A user of its own, with no capabilities: its task limit applies.
        const uid_t user = 64199;
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
             ::setresuid(user, user, user) != 0)) {
            std::perror("setresuid");
            _exit(1);
        }
        measure(checks);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ::waitpid(measurer, &status, 0);
    for (pid_t pid : sleepers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
