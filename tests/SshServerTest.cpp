// The SSH port in this process, on a node service whose BBS is the relay
// helper, called by paramiko: the road a Telnet caller takes, the relay both
// ways, and every thread, node and row given back (also under the sanitizers).
#include "ssh/SshServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "Callers.h"
#include "TestSupport.h"
#include "nodes/Terminating.h"

using namespace std::chrono_literals;

namespace {

class SshPort : public testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/python3", X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import paramiko' 2>/dev/null") != 0) {
            GTEST_SKIP() << "needs python3-paramiko (scripts/install-deps.sh test)";
        }
        nodes::ApplicationTerminating = false;
        service.FreeNodes->FillNodePool(3);
        service.Settings->SetVisibilityIndex(2);
        service.Settings->SetWorkingDir(workDir.path().string());
        service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H");
        ssh::TSshServerOptions options;
        options.Settings.Port = 0;
        options.KeyDirectory = workDir.path().string();
        options.GreetingLines = {"VornTelSrv v2.00", ""};
        server = std::make_unique<ssh::TSshServer>(std::move(options));
        ASSERT_NO_THROW(server->Open(service));
    }
    void TearDown() override {
        nodes::ApplicationTerminating = true;
        if (server) {
            EXPECT_NO_THROW(server->Close());
        }
        nodes::ApplicationTerminating = false;
    }

    std::string Paramiko(const char* Mode) const {
        const std::string command = std::string("/usr/bin/python3 ") + PARAMIKO_CLIENT + " " +
                                    std::to_string(server->ListeningPort()) + " " + Mode;
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
                output += buffer;
            }
            ::pclose(pipe);
        }
        return output;
    }

    template <typename Condition>
    static bool Eventually(Condition condition, std::chrono::milliseconds within = 10s) {
        return testing_support::waitUntil(condition, within);
    }

    nodes::TNodeService service{std::make_shared<nodes::TNodePool>(),
                                std::make_shared<nodes::TConnectionList>(),
                                std::make_shared<nodes::TBbsSettings>()};
    testing_support::TemporaryDirectory workDir{"ssh-server-test"};
    std::unique_ptr<ssh::TSshServer> server;
};

// What follows the first line reaches the BBS as Telnet data (CR as CR NUL,
// 255 doubled: the BBS echoes it doubled, and the caller gets it back once,
// where a lone 255 would have been taken as a command); then the exit status.
TEST_F(SshPort, ACallerGoesTheRoadOfATelnetCaller) {
    EXPECT_EQ(Paramiko("talk"),
              "b'VornTelSrv v2.00\\r\\n\\r\\nBBS 1\\r\\ngot[typed ahead\\xff\\r\\x00]\\r\\n' 0\n");
    EXPECT_TRUE(Eventually([&] { return service.FreeNodes->Count() == 3; }));
    EXPECT_EQ(service.Connections->RowCount(), 0);
    EXPECT_TRUE(Eventually([&] { return server->ActiveConnections() == 0; }));
    EXPECT_EQ(server->OpenStartups(), 0u);
}

TEST_F(SshPort, ACommandIsRefusedAndTakesNoNode) {
    EXPECT_EQ(Paramiko("exec"), "refused\n");
    EXPECT_TRUE(Eventually([&] { return server->ActiveConnections() == 0; }));
    EXPECT_EQ(service.FreeNodes->Count(), 3);
}

}  // namespace
