// The server side of the listener benchmarks: the node service's Telnet server
// with the real connection handler, a full pool of nodes and the BBS command
// line given, without the window. Ends on SIGTERM or SIGINT the way the
// program's shutdown does: terminating flag first, then the stop.
// With arenas, glibc's malloc arenas are capped at that number, as the
// program caps them (0: glibc's own limit, eight per core).
//   NodeServerBench <port> <command-line> [nodes (0: all) [arenas]]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "nodes/TelnetServer.h"
#include "nodes/Terminating.h"
#include "platform/ProcessHygiene.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: NodeServerBench <port> <command-line> [nodes [arenas]]\n");
        return 2;
    }
    if (argc > 4 && std::atoi(argv[4]) > 0) {
        platform::limitMallocArenas(std::atoi(argv[4]));
    }
    platform::prepareProcess();
    // Blocked here, so every thread inherits it; the spawns reset the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    nodes::TNodeService service{std::make_shared<nodes::TNodePool>(),
                                std::make_shared<nodes::TConnectionList>(),
                                std::make_shared<nodes::TBbsSettings>()};
    service.FreeNodes->FillNodePool(
        argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : nodes::TNodePool::MaxNodes);
    service.Settings->SetCommandLine(argv[2]);
    service.Settings->SetVisibilityIndex(2);  // Hidden
    nodes::TTelnetServer Srv(service);
    Srv.SetDefaultPort(static_cast<std::uint16_t>(std::atoi(argv[1])));
    try {
        Srv.SetActive(true);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "NodeServerBench: %s\n", error.what());
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&ending, &signal);
    nodes::ApplicationTerminating = true;
    try {
        Srv.SetActive(false);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "NodeServerBench: %s\n", error.what());
    }
    return 0;
}
