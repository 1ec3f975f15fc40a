// Started by the process tests; puts itself in a process group of its own.
// Starts children on several threads without a pause, until STARTS have
// started, while it sends SIGUSR1 to itself and SIGTERM to its whole group
// (which reaches a child that has not left the group yet), each once the one
// before has been handled, then says what became of the signals and the
// children:
//   spawn_during_signals PROBE REPORT-DIR STARTS THREADS
//   -> "sent=N handled=N lost=N elsewhere=N started=N failed=N"
// Each child is PROBE with a report file in REPORT-DIR.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"

namespace {

pid_t self = -1;
std::atomic<int> handled{0};
std::atomic<int> elsewhere{0};

void record(int) {
    // A child started from our memory would run this in our memory too.
    if (::getpid() != self) {
        elsewhere.fetch_add(1);
    }
    handled.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    // The group it signals is its own.
    ::setpgid(0, 0);
    self = ::getpid();
    struct sigaction action {};
    action.sa_handler = record;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    const std::string probe = argv[1];
    const std::string reports = argv[2];
    const int starts = std::atoi(argv[3]);
    const int threads = std::atoi(argv[4]);
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < threads; ++t) {
        starters.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string report =
                    reports + "/report-" + std::to_string(t) + "-" + std::to_string(i);
                try {
                    platform::ChildProcess child = platform::ChildProcess::spawn(
                        {probe, {"bbs_probe", report}, "", {-1, -1, -1}, {}, {}, {}});
                    while (!child.waitForEnd(std::chrono::milliseconds(100))) {
                    }
                    ++started;
                } catch (const std::system_error&) {
                    ++failed;
                }
            }
        });
    }
    int lost = 0;
    int signals = 0;
    for (int i = 0; started.load() + failed.load() < starts; ++i, ++signals) {
        const int before = handled.load();
        if (i % 2 == 0) {
            ::kill(self, SIGUSR1);
        } else {
            ::kill(0, SIGTERM);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handled.load() == before && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        lost += handled.load() == before ? 1 : 0;
    }
    stop = true;
    for (std::thread& starter : starters) {
        starter.join();
    }
    std::printf("sent=%d handled=%d lost=%d elsewhere=%d started=%d failed=%d\n", signals,
                handled.load(), lost, elsewhere.load(), started.load(), failed.load());
    return 0;
}
