// The README's recipe for a console program on a node: socat turns the
// inherited socket into the terminal of a program from Debian's bsdgames.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "Callers.h"
#include "LoopbackPair.h"
#include "e2e/Commands.h"
#include "e2e/Reading.h"
#include "e2e/ServerProcess.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

// Word for word as the README gives it, with the program in its place.
std::string bridged(const std::string& program) {
    return "socat FD:%H \"EXEC:" + program + ",pty,setsid,ctty,stderr,echo=0,igncr\"";
}

bool installed(const char* program) {
    return ::access(program, X_OK) == 0;
}

// The bridged processes all work in the server's directory.
using testing_support::processesWorkingIn;

const std::regex Problem(R"((\d+) \+ (\d+) =   $)");

// Answers the last sum in `asked`, off by `offset`.
void answer(int caller, const std::string& asked, int offset) {
    std::smatch parts;
    if (std::regex_search(asked, parts, Problem)) {
        const int sum = std::stoi(parts[1]) + std::stoi(parts[2]) + offset;
        testing_support::sendAll(caller, std::to_string(sum) + "\r\n");
    } else {
        ADD_FAILURE() << "no sum was asked: " << asked;
    }
}

enum class Ending { CallerHangsUp, ProgramEnds, ServerCloses };

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& ending, std::ostream* out) {
    *out << ending.name;
}

class BridgedGame : public testing::TestWithParam<EndingCase> {};

// The caller plays a round of arithmetic through the bridge; however the call
// ends, nothing of it is left running and the node is free again.
TEST_P(BridgedGame, PlaysOverTheCallAndLeavesNothingBehind) {
    if (!installed("/usr/games/arithmetic") || !installed("/usr/bin/socat")) {
        GTEST_SKIP() << "needs socat and bsdgames (scripts/install-deps.sh test)";
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 1, 2, server.dir().string(),
                                                     bridged("/usr/games/arithmetic -o +")));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();

    // A right answer, a wrong one and then the right one: each answer is one
    // line to the game, and its lines reach the caller with CR LF.
    auto caller = testing_support::connectCaller(port);
    std::string seen = testing_support::readUntilMatch(caller.get(), Problem);
    answer(caller.get(), seen, 0);
    const std::string second = testing_support::readUntilMatch(caller.get(), Problem);
    answer(caller.get(), second, 1);
    seen += second + testing_support::readUntilText(caller.get(), "What?\r\n");
    answer(caller.get(), second, 0);  // the game waits for another try
    seen += testing_support::readUntilMatch(caller.get(), Problem);
    const std::string sum = R"(\d+ \+ \d+ =   )";
    EXPECT_TRUE(
        std::regex_match(seen, std::regex("VornTelSrv v2\\.00\r\n\r\n" + sum + "Right!\r\n" + sum +
                                          "What\\?\r\nRight!\r\n" + sum)))
        << seen;
    EXPECT_EQ(processesWorkingIn(server.dir()), 2) << "socat and the game";

    switch (GetParam().ending) {
        case Ending::CallerHangsUp:
            caller.reset();
            break;
        case Ending::ProgramEnds: {
            // Ctrl+C on its terminal: the game shows its score and quits.
            testing_support::sendAll(caller.get(), "\x03");
            const std::string score =
                testing_support::readUntilText(caller.get(), "Rights 2; Wrongs 1;");
            EXPECT_NE(score.find("Rights 2; Wrongs 1;"), std::string::npos) << score;
            EXPECT_TRUE(testing_support::streamEnds(caller.get(), 10000));
            break;
        }
        case Ending::ServerCloses:
            server.signal(SIGTERM);
            EXPECT_TRUE(testing_support::streamEnds(caller.get(), 10000));
            ASSERT_TRUE(server.exited(10s));
            break;
    }
    EXPECT_TRUE(
        testing_support::waitUntil([&] { return processesWorkingIn(server.dir()) == 0; }, 10s));

    if (GetParam().ending != Ending::ServerCloses) {
        // The node is free once the server has let go of the call's socket, which comes a
        // little after the game's end.
        EXPECT_TRUE(testing_support::waitUntil(
            [&] { return !testing_support::holdsSocketOn(server.pid(), port, false); }, 10s));
        // One node only: the next caller gets the game, not BUSY.
        auto next = testing_support::connectCaller(port);
        ASSERT_EQ(testing_support::readExactly(next.get(), Greeting.size()), Greeting);
        const std::string asked = testing_support::readUntilMatch(next.get(), Problem);
        EXPECT_TRUE(std::regex_search(asked, Problem)) << asked;
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, BridgedGame,
                         testing::Values(EndingCase{"CallerHangsUp", Ending::CallerHangsUp},
                                         EndingCase{"ProgramEnds", Ending::ProgramEnds},
                                         EndingCase{"ServerCloses", Ending::ServerCloses}),
                         [](const testing::TestParamInfo<EndingCase>& info) {
                             return std::string(info.param.name);
                         });

// The inherited socket is non-blocking: a caller that does not read for a
// while still gets every byte of a long output, with its line ends.
TEST(BridgedOutput, ReachesASlowCallerWhole) {
    if (!installed("/usr/games/primes") || !installed("/usr/bin/socat")) {
        GTEST_SKIP() << "needs socat and bsdgames (scripts/install-deps.sh test)";
    }
    const std::string program = "/usr/games/primes 1 5000000";
    std::string expected =
        testing_support::runCommand({"/usr/games/primes", "1", "5000000"}).output;
    expected = std::regex_replace(expected, std::regex("\n"), "\r\n");

    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        ServerProcess::settingsText(port, 1, 2, server.dir().string(), bridged(program)));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();

    auto caller = testing_support::connectCaller(port, 4096);
    std::this_thread::sleep_for(2s);
    const std::string received =
        testing_support::readExactly(caller.get(), Greeting.size() + expected.size() + 1, 60000);
    ASSERT_EQ(received.size(), Greeting.size() + expected.size());
    EXPECT_TRUE(received == Greeting + expected) << "the output differs";
    EXPECT_TRUE(testing_support::streamEnds(caller.get(), 10000));
}

}  // namespace
