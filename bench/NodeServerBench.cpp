// The server side of the listener benchmarks: the node service with its
// Telnet listener, the real connection handler, a full pool of nodes and the
// BBS command line given, without the window. Ends on SIGTERM or SIGINT the
// way the program's shutdown does: terminating flag first, then the stop.
// With arenas, glibc's malloc arenas are capped at that number, as the
// program caps them (0: glibc's own limit, eight per core). With a log file,
// the event log is written there, as a server's would be ("-": none). Relays
// given: a comma-separated list of the relays whose PROXY header is read.
//   NodeServerBench <port> <command-line> [nodes (0: all) [arenas [log-file [relays]]]]
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "nodes/NodeServer.h"
#include "platform/EventLog.h"
#include "platform/ProcessHygiene.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: NodeServerBench <port> <command-line> "
                     "[nodes [arenas [log-file [relays]]]]\n");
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
    if (argc > 5 && std::string_view(argv[5]) != "-") {
        const int log = ::open(argv[5], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) {
            std::perror(argv[5]);
            return 1;
        }
        platform::EventLog::instance().start(log);
    }

    nodes::TNodeServer server;
    server.FillNodePool(argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3])
                                                           : nodes::TNodePool::MaxNodes);
    server.Shared().Settings->SetCommandLine(argv[2]);
    server.Shared().Settings->SetVisibilityIndex(2);  // Hidden
    server.Telnet().SetDefaultPort(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (argc > 6) {
        std::vector<platform::IpNetwork> relays;
        for (const std::string_view entry : nodes::ListEntries(argv[6])) {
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
