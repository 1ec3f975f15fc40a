// Started by the guardian tests: starts the child guardian as the server does,
// says "guardian PID", starts children working in DIR as MODE says, says
// "ready", and then waits to be killed or, for "exit", for the end of its
// standard input.
//   guardian_host MODE DIR
// churn:  eight threads start a sleeper and end it again without a pause, two
//         more sleepers stay;
// forget: a shell leaves a sleeper of its own in its process group, writes its
//         pid into DIR/left and ends; it is reaped;
// exit:   one sleeper stays until the input ends; then it is ended and the
//         host exits normally;
// restart: as churn, then it kills its guardian, starts a new one, says
//         "guardian PID" again and starts one more sleeper;
// full:   with its guardian stopped, gives it copies of a socket until one is
//         not given, says "full error=ERRNO", and lets the guardian go on.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ChildGuardian.h"
#include "platform/ChildProcess.h"
#include "platform/ProcessHygiene.h"

namespace {

platform::ChildProcess sleeper(const std::string& dir) {
    return platform::ChildProcess::spawn(
        {"/bin/sleep", {"sleep", "60"}, dir, {-1, -1, -1}, {}, {}, {}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    platform::prepareProcess();
    platform::ChildGuardian::start();
    std::printf("guardian %d\n", static_cast<int>(platform::ChildGuardian::pid()));
    std::fflush(stdout);
    const std::string mode = argv[1];
    const std::string dir = argv[2];

    std::vector<platform::ChildProcess> staying;
    std::vector<std::thread> churners;
    std::atomic<long> churned{0};
    const auto churn = [&] {
        for (int i = 0; i < 8; ++i) {
            churners.emplace_back([&] {
                for (;;) {
                    try {
                        sleeper(dir).terminate();
                        ++churned;
                    } catch (const std::system_error&) {
                    }
                }
            });
        }
        staying.push_back(sleeper(dir));
        while (churned.load() < 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    if (mode == "churn") {
        churn();
        staying.push_back(sleeper(dir));
    } else if (mode == "restart") {
        // Its guardian killed while threads start children: a new one, forked
        // by a process with threads, takes over.
        churn();
        ::kill(platform::ChildGuardian::pid(), SIGKILL);
        pollfd ended{platform::ChildGuardian::endNotice(), POLLIN, 0};
        ::poll(&ended, 1, 10000);
        platform::ChildGuardian::restart();
        std::printf("guardian %d\n", static_cast<int>(platform::ChildGuardian::pid()));
        std::fflush(stdout);
        staying.push_back(sleeper(dir));
    } else if (mode == "forget") {
        platform::ChildProcess shell = platform::ChildProcess::spawn(
            {"/bin/sh",
             {"sh", "-c", "sleep 60 & echo $! > left.part && mv left.part left"},
             dir,
             {-1, -1, -1},
             {},
             {},
             {}});
        while (!shell.waitForEnd(std::chrono::milliseconds(100))) {
        }
        shell.terminate();
    } else if (mode == "full") {
        ::kill(platform::ChildGuardian::pid(), SIGSTOP);
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            return 1;
        }
        platform::ChildGuardian::Slot slot = platform::ChildGuardian::reserve();
        int error = 0;
        while ((error = slot.guardStream(pair[0])) == 0) {
        }
        std::printf("full error=%d\n", error);
        ::kill(platform::ChildGuardian::pid(), SIGCONT);
    } else if (mode == "exit") {
        staying.push_back(sleeper(dir));
    } else {
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    if (mode != "exit") {
        ::pause();
    }
    staying.clear();
    return 0;
}
