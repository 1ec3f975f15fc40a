// Starts a trivial program N times through RunBbs and N times through a bare
// posix_spawn + waitpid loop, and prints both rates and their ratio.
//   RunBbsBench [count] [program]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nodes/BbsProcess.h"
#include "nodes/CommandLine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

Clock::duration runBbsLoop(int count, const std::string& program) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        nodes::RunBbs({"", program, nodes::SW_HIDE, -1, 1});
    }
    return Clock::now() - start;
}

Clock::duration bareLoop(int count, const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            std::perror("posix_spawn");
            std::exit(1);
        }
        ::waitpid(pid, nullptr, 0);
    }
    return Clock::now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
    const std::string program = argc > 2 ? argv[2] : "/bin/true";
    // Short interleaved rounds, so that a noisy moment of the machine hits both
    // alike; the median of the per-round ratios is the figure to go by.
    constexpr int Rounds = 20;
    const int perRound = std::max(1, count / Rounds);
    Clock::duration runBbs{}, bare{};
    std::vector<double> ratios;
    for (int round = 0; round < Rounds; ++round) {
        const auto bareTime = bareLoop(perRound, program);
        const auto runBbsTime = runBbsLoop(perRound, program);
        bare += bareTime;
        runBbs += runBbsTime;
        ratios.push_back(seconds(runBbsTime) / seconds(bareTime));
    }
    std::sort(ratios.begin(), ratios.end());
    const int total = perRound * Rounds;
    std::printf("program          %s\n", program.c_str());
    std::printf("starts           %d each, in %d rounds\n", total, Rounds);
    std::printf("RunBbs           %.0f starts/s (%.1f us each)\n", total / seconds(runBbs),
                1e6 * seconds(runBbs) / total);
    std::printf("posix_spawn loop %.0f starts/s (%.1f us each)\n", total / seconds(bare),
                1e6 * seconds(bare) / total);
    std::printf(
        "ratio            %.3f overall, %.3f median of rounds (RunBbs / bare; target <= 1.15)\n",
        seconds(runBbs) / seconds(bare), (ratios[Rounds / 2 - 1] + ratios[Rounds / 2]) / 2);
    return 0;
}
