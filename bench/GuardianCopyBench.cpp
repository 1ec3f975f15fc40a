// What it costs to give the guardian a copy of each caller's socket, so that
// it can shut down the streams of callers whose BBS left its process group
// when the server dies: per caller, a place in the guardian's table, one
// message with the socket (SCM_RIGHTS) when its BBS starts and one when it
// ends (ChildGuardian::Slot::guardStream and release). Threads of this process
// stand for the connection threads, all sending on the one channel without a
// lock of ours; the caller's socket is a fresh TCP socket each time. Prints the
// time per caller on the threads with and without the copies, the number of
// copies not given (a full channel), and the guardian's CPU per caller.
// A call may last a while (the BBS's run, a spawn takes hundreds of
// microseconds): without one the loop outruns the one guardian and the full
// channel skips copies, as it should.
//   GuardianCopyBench [seconds, default 2] [threads, default 8] [call us, default 0]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildGuardian.h"

namespace {

// The guardian's CPU so far, in microseconds, from /proc (it is no child of ours).
double guardianCpuUs() {
    std::ifstream stat("/proc/" + std::to_string(platform::ChildGuardian::pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After ") ": state is field 3; utime and stime are fields 14 and 15.
    std::size_t at = close + 2;
    for (int field = 3; field < 14; ++field) {
        at = text.find(' ', at) + 1;
    }
    const double user = std::strtod(text.c_str() + at, nullptr);
    const double system = std::strtod(text.c_str() + text.find(' ', at) + 1, nullptr);
    return (user + system) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Result {
    double usPerCaller;
    long callers;
    long skipped;
};

Result run(bool copies, int threads, double seconds, std::chrono::microseconds call) {
    std::atomic<long> callers{0};
    std::atomic<long> skipped{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto started = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                platform::ChildGuardian::Slot slot = platform::ChildGuardian::reserve();
                const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (copies && slot.guardStream(socket) != 0) {
                    ++skipped;
                }
                if (call.count() > 0) {
                    std::this_thread::sleep_for(call);
                }
                slot.release();
                ::close(socket);
                ++callers;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return {elapsed * 1e6 * threads / static_cast<double>(callers.load()), callers.load(),
            skipped.load()};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    const std::chrono::microseconds call(argc > 3 ? std::atol(argv[3]) : 0);
    platform::ChildGuardian::start();
    const Result without = run(false, threads, seconds, call);
    const double cpuBefore = guardianCpuUs();
    const Result with = run(true, threads, seconds, call);
    const double guardianCpu = (guardianCpuUs() - cpuBefore) / static_cast<double>(with.callers);
    std::printf(
        "threads=%d call=%ld us per-caller thread time: without %.2f us, with copies %.2f us "
        "(+%.2f us, ratio %.2f); copies not given %ld of %ld; guardian CPU per caller %.2f us\n",
        threads, static_cast<long>(call.count()), without.usPerCaller, with.usPerCaller,
        with.usPerCaller - without.usPerCaller, with.usPerCaller / without.usPerCaller,
        with.skipped, with.callers, guardianCpu);
    return 0;
}
