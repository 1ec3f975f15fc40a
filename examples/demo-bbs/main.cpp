// demo-bbs NODE SOCKET: a small BBS that serves one caller over a socket it
// inherits from the node server, which starts it as `demo-bbs %N %H`.

#include "examples/demo-bbs/Arguments.h"
#include "examples/demo-bbs/CallerLink.h"
#include "examples/demo-bbs/MessageWall.h"
#include "examples/demo-bbs/Session.h"
#include "examples/demo-bbs/TerminationSignals.h"
#include "examples/demo-bbs/WhoIsOnline.h"

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>

namespace {

// Keeps this node on the who-is-online list for as long as it lives.
class NodePresence {
public:
    // A failure to write the node's file is reported and swallowed, so the caller is still served
    // and is merely absent from the list.
    NodePresence(const demobbs::WhoIsOnline& who, const demobbs::OnlineNode& node)
        : who_(who), node_(node.node) {
        try {
            who_.enter(node);
        } catch (const std::exception& error) {
            std::cerr << "demo-bbs: node " << node_
                      << " is not on the who-is-online list: " << error.what() << "\n";
        }
    }
    // Runs on a normal return and during unwinding alike; leave is noexcept, so it cannot throw
    // while another exception is in flight.
    ~NodePresence() { who_.leave(node_); }
    // A copy would remove the node's file when it went, while the first object still stood for a
    // node in use.
    NodePresence(const NodePresence&) = delete;
    NodePresence& operator=(const NodePresence&) = delete;

private:
    // Kept by reference, so the list object must outlive this one; main declares it first.
    const demobbs::WhoIsOnline& who_;
    int node_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace demobbs;
    Arguments arguments;
    std::string callerAddress;
    std::chrono::seconds idle{};
    try {
        arguments = parseArguments(argc, argv);
        callerAddress = callerAddressOf(arguments.socket);
        // The socket's own peer address is the fallback; it stays unless the environment yields an
        // address.
        if (const auto named = callerAddressFromEnvironment(std::getenv("TCPREMOTEIP"),
                                                            std::getenv("TCPREMOTEPORT"))) {
            callerAddress = *named;
        }
        idle = idleLimit(std::getenv("DEMO_BBS_IDLE_SECONDS"));
    } catch (const UsageError& error) {
        std::cerr << "demo-bbs: " << error.what()
                  << "\nusage: demo-bbs NODE SOCKET   (the node server's %N %H)\n";
        return 2;
    }

    try {
        ::signal(SIGPIPE, SIG_IGN);
        const TerminationSignals signals;
        platform::UniqueFd socket(arguments.socket);
        ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);  // we start nothing, but keep it ours alone

        const WhoIsOnline who("nodes");
        const MessageWall wall("wall.txt");
        // Declared before the link, so it is destroyed after it: the node leaves the list once the
        // link is gone. It also stays listed while the farewell below is sent.
        const NodePresence presence(who, OnlineNode::ofThisProcess(arguments.node, callerAddress,
                                                                   timeOfDay(std::time(nullptr))));
        CallerLink link(std::move(socket), signals.fd(), idle);
        // A SessionEnded, whatever its reason, is a normal end and leads to exit status 0; other
        // standard exceptions reach the outer handler and give 1.
        try {
            link.start();
            Session(link, arguments.node, callerAddress, who, wall).run();
        } catch (const SessionEnded& ended) {
            // Only an idle caller gets a farewell. Sending it can itself end the session, for
            // which nothing is left to do.
            if (ended.reason == SessionEnded::Reason::Idle) {
                try {
                    link.sendText("\r\n\r\nYou have been idle for " + std::to_string(idle.count()) +
                                  " seconds, so this call ends here. Goodbye!\r\n");
                } catch (const SessionEnded&) {
                }
            }
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "demo-bbs: node " << arguments.node << ": " << error.what() << "\n";
        return 1;
    }
}
