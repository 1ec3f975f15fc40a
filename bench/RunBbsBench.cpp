// Starts a trivial program N times through RunBbs and N times through a bare
// posix_spawn + waitpid loop, and prints both rates and their ratio.
//   RunBbsBench [count] [program]
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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
        nodes::RunBbs("", program, nodes::SW_HIDE, -1, 1);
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
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string program = argc > 2 ? argv[2] : "/bin/true";
    // Interleaved rounds, so that a noisy moment of the machine hits both alike.
    constexpr int Rounds = 5;
    Clock::duration runBbs{}, bare{};
    for (int round = 0; round < Rounds; ++round) {
        bare += bareLoop(count / Rounds, program);
        runBbs += runBbsLoop(count / Rounds, program);
    }
    const int total = count / Rounds * Rounds;
    const double runBbsRate = total / seconds(runBbs);
    const double bareRate = total / seconds(bare);
    std::printf("program          %s\n", program.c_str());
    std::printf("starts           %d each\n", total);
    std::printf("RunBbs           %.0f starts/s (%.1f us each)\n", runBbsRate,
                1e6 * seconds(runBbs) / total);
    std::printf("posix_spawn loop %.0f starts/s (%.1f us each)\n", bareRate,
                1e6 * seconds(bare) / total);
    std::printf("ratio            %.3f (RunBbs time / bare time; target <= 1.15)\n",
                seconds(runBbs) / seconds(bare));
    return 0;
}
