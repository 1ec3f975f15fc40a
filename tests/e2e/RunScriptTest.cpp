// The quick start's ./run.sh, as a new sysop runs it: a port that cannot be
// had is said before anything is installed or built, with the way to another.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "e2e/Commands.h"
#include "platform/UniqueFd.h"

namespace {

// run.sh with the port from its variable; what it said on both streams.
testing_support::CommandResult RunWithPort(const std::string& port) {
    // Bounded, so that a check that let it through to the build ends the test all the same.
    return testing_support::runCommand(
        {"timeout", "120", "bash", "-c", "VORNTELSRV_PORT=\"$1\" \"$0\" 2>&1", RUN_SCRIPT, port});
}

TEST(RunScript, APortInUseIsSaidBeforeTheBuild) {
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 4), 0);
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const testing_support::CommandResult result = RunWithPort(port);
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_EQ(result.output,
              "Port " + port +
                  " is in use on this machine (a server from an earlier ./run.sh still "
                  "running?).\nChoose another one: VORNTELSRV_PORT=2424 ./run.sh\n");
}

TEST(RunScript, AValueThatIsNoPortIsRefused) {
    for (const char* value : {"abc", "0", "65536", "23x", "-1"}) {
        const testing_support::CommandResult result = RunWithPort(value);
        EXPECT_EQ(result.exitCode, 2) << value << ": " << result.output;
        EXPECT_EQ(result.output, std::string("VORNTELSRV_PORT=\"") + value +
                                     "\" is no port: give a number from 1 to 65535.\n");
    }
}

}  // namespace
