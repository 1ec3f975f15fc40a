// CPU time of one command-line expansion for long templates: many %h (each
// caller's start pays this once), and a long template without placeholders.
//   CommandLineBench [placeholders] [rounds]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nodes/CommandLine.h"

namespace {

double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds of CPU per expansion, over enough rounds to fill at least 0.2 s.
double perExpansion(const std::string& templ, int rounds, std::size_t& length) {
    const double start = cpuSeconds();
    int done = 0;
    while (done < rounds || cpuSeconds() - start < 0.2) {
        length = nodes::ExpandCommandLine(templ, 1023, 17).size();
        ++done;
    }
    return (cpuSeconds() - start) / done;
}

}  // namespace

int main(int argc, char** argv) {
    const int placeholders = argc > 1 ? std::atoi(argv[1]) : 16370;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    // Without blanks, 16,370 of them just fit the 32,767 characters an edit
    // control used to hold.
    std::string handles;
    std::string mixed = "door";
    for (int i = 0; i < placeholders; ++i) {
        handles += "%h";
        mixed += i % 2 == 0 ? " %N" : " %h";
    }
    const std::string plain(1 << 20, 'x');
    for (const auto& [name, templ] : {std::pair<const char*, const std::string&>{"%h", handles},
                                      {"%N and %h", mixed},
                                      {"1 MiB, none", plain}}) {
        std::size_t length = 0;
        const double seconds = perExpansion(templ, rounds, length);
        std::printf("%-12s template %8zu bytes -> %8zu bytes: %10.3f ms CPU per expansion\n", name,
                    templ.size(), length, seconds * 1e3);
    }
    return 0;
}
