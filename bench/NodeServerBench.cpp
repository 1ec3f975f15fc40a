// The server side of the listener benchmarks: the node service with its
// Telnet listener, the real connection handler, a full pool of nodes and the
// BBS command line given, without the window. Ends on SIGTERM or SIGINT the
// way the program's shutdown does: terminating flag first, then the stop.
// Relays given: a comma-separated list of the relays whose PROXY header is read.
//   NodeServerBench <port> <command-line> [nodes] [relays]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "nodes/NodeServer.h"
#include "platform/ProcessHygiene.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: NodeServerBench <port> <command-line> [nodes] [relays]\n");
        return 2;
    }
    platform::prepareProcess();
    // Blocked here, so every thread inherits it; the spawns reset the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    nodes::TNodeServer server;
    server.FillNodePool(argc > 3 ? std::atoi(argv[3]) : nodes::TNodePool::MaxNodes);
    server.Shared().Settings->SetCommandLine(argv[2]);
    server.Shared().Settings->SetVisibilityIndex(2);  // Hidden
    server.Telnet().SetDefaultPort(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (argc > 4) {
        std::vector<platform::IpNetwork> relays;
        for (const std::string_view entry : nodes::ListEntries(argv[4])) {
            if (const auto network = platform::parseIpNetwork(entry)) {
                relays.push_back(*network);
            }
        }
        server.Telnet().SetTrustedRelays(relays);
    }
    if (const std::optional<nodes::TPortFailure> failure = server.Start()) {
        std::fprintf(stderr, "NodeServerBench: %s\n", failure->What.c_str());
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&ending, &signal);
    server.BeginStop(signal == SIGINT ? "SIGINT" : "SIGTERM");
    server.ClosePorts();
    server.EndStop();
    return 0;
}
