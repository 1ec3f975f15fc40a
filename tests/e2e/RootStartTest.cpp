// The server started as root with --user: it serves as that user with no
// capability left, its SSH host keys in a directory of root's that no BBS can
// read, and it refuses to start on a wrong user or a key file that is not root's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Commands.h"
#include "e2e/ServerProcess.h"
#include "e2e/TmuxTerminal.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;
namespace fs = std::filesystem;

namespace {

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

bool CanRunAsRoot() {
    return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr;
}

// A directory of root's (0755) for the host key directory to be made in.
class RootDirectory {
public:
    RootDirectory() {
        char pattern[] = "/tmp/vorntelsrv-root-keys-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        FPath = pattern;
        fs::permissions(FPath, fs::perms(0755));
    }
    ~RootDirectory() {
        std::error_code ignored;
        fs::remove_all(FPath, ignored);
    }
    fs::path Keys() const { return FPath / "keys"; }

private:
    fs::path FPath;
};

// The built server in a directory the user owns, as the service's state
// directory and settings file are; its log lines waited for.
class RootStartedServer {
public:
    explicit RootStartedServer(std::uint16_t Port, std::uint16_t SshPort,
                               const std::string& Command)
        : FPort(Port), FSshPort(SshPort) {
        Server.writeSettings(
            ServerProcess::settingsText(Port, 5000, 2, Server.dir().string(), Command) +
            "[ssh]\r\nport=" + std::to_string(SshPort) + "\r\n");
        for (const auto& entry : fs::recursive_directory_iterator(Server.dir())) {
            EXPECT_EQ(::lchown(entry.path().c_str(), Nobody, NoGroup), 0);
        }
        EXPECT_EQ(::chown(Server.dir().c_str(), Nobody, NoGroup), 0);
    }

    bool Logs(const std::string& Text, std::chrono::seconds Within = 30s) const {
        const auto deadline = std::chrono::steady_clock::now() + Within;
        while (Server.standardError().find(Text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    ServerProcess Server{VORNTELSRV};
    std::uint16_t FPort;
    std::uint16_t FSshPort;
};

// The fields of a line of /proc/PID/task/TID/status, after its name.
std::vector<std::string> StatusFields(const fs::path& Status, const std::string& Name) {
    std::ifstream in(Status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(Name + ":", 0) == 0) {
            std::istringstream words(line.substr(Name.size() + 1));
            std::vector<std::string> fields;
            for (std::string word; words >> word;) {
                fields.push_back(word);
            }
            return fields;
        }
    }
    return {};
}

TEST(RootStart, ServesAsTheUserWithNoCapabilityAndItsBbsCannotReadTheKeys) {
    if (!CanRunAsRoot() || ::access("/usr/bin/ssh", X_OK) != 0 ||
        ::access("/usr/bin/tmux", X_OK) != 0) {
        GTEST_SKIP() << "needs root, the user nobody, ssh and tmux (scripts/install-deps.sh test)";
    }
    const RootDirectory root;
    const testing_support::LowPortLock lock;
    const std::optional<std::uint16_t> low = testing_support::freeLowPort({23});
    ASSERT_TRUE(low);
    const std::uint16_t sshPort = testing_support::freePort();
    const fs::path key = root.Keys() / "ssh_host_ed25519_key";
    // The BBS (bash: %H is above the descriptors dash redirects), as the
    // server's user: who it is, and whether it can read the
    // private key or its server's memory.
    RootStartedServer started(*low, sshPort, "/bin/bash bbs.sh %N %H");
    const fs::path script = started.Server.dir() / "bbs.sh";
    std::ofstream(script) << "exec >&$2 2>&1\n"
                             "echo \"bbs uid=$(id -u) groups=$(id -G)\"\n"
                             "if cat " +
                                 key.string() +
                                 " >/dev/null 2>&1; then echo key-read; else echo key-denied; fi\n"
                                 "if cat /proc/$PPID/environ >/dev/null 2>&1; then echo "
                                 "memory-read; else echo memory-denied; fi\n"
                                 "echo bbs-done\n";
    ASSERT_EQ(::chown(script.c_str(), Nobody, NoGroup), 0);
    ServerProcess& server = started.Server;

    ASSERT_TRUE(server.startListening(sshPort, false,
                                      {"--user", "nobody", "--host-key-dir", root.Keys().string()}))
        << server.standardError();
    EXPECT_TRUE(testing_support::listensOn(server.pid(), *low)) << server.standardError();
    ASSERT_TRUE(started.Logs("capability-dropped name=cap_net_bind_service"))
        << server.standardError();
    EXPECT_TRUE(started.Logs("root-start user=\"nobody\" uid=65534 gid=65534"));
    EXPECT_EQ(server.standardError().find("ssh-host-keys-readable"), std::string::npos)
        << server.standardError();

    // Every thread is the user's, with nothing in any capability set.
    const fs::path proc = "/proc/" + std::to_string(server.pid());
    int threads = 0;
    for (const auto& task : fs::directory_iterator(proc / "task")) {
        const fs::path status = task.path() / "status";
        ++threads;
        EXPECT_EQ(StatusFields(status, "Uid"), std::vector<std::string>(4, std::to_string(Nobody)));
        EXPECT_EQ(StatusFields(status, "Gid"),
                  std::vector<std::string>(4, std::to_string(NoGroup)));
        EXPECT_EQ(StatusFields(status, "Groups"),
                  std::vector<std::string>{std::to_string(NoGroup)});
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"}) {
            EXPECT_EQ(StatusFields(status, set), std::vector<std::string>{"0000000000000000"})
                << set << " of " << task.path();
        }
    }
    EXPECT_GT(threads, 1);
    // Not dumpable: the kernel gives its /proc files to root.
    struct stat info {};
    ASSERT_EQ(::stat((proc / "environ").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0U);

    // The keys were made in the directory of root's, for root alone.
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0U);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // An SSH caller checks the host key against the public key and meets the BBS.
    const fs::path knownHosts = server.dir() / "known_hosts";
    {
        std::ofstream known(knownHosts);
        for (const char* type : {"ed25519", "rsa"}) {
            known << "[127.0.0.1]:" << sshPort << " "
                  << testing_support::readFile(root.Keys() /
                                               (std::string("ssh_host_") + type + "_key.pub"));
        }
    }
    testing_support::TmuxTerminal terminal;
    terminal.open("ssh", "ssh -F /dev/null -p " + std::to_string(sshPort) +
                             " -o UserKnownHostsFile=" + knownHosts.string() +
                             " -o StrictHostKeyChecking=yes -o BatchMode=yes "
                             "-o IdentitiesOnly=yes guest@127.0.0.1");
    ASSERT_TRUE(terminal.shows("ssh", "bbs-done"))
        << terminal.screen("ssh") << server.standardError();
    const std::string screen = terminal.screen("ssh");
    EXPECT_NE(screen.find("bbs uid=65534 groups=65534"), std::string::npos) << screen;
    EXPECT_NE(screen.find("key-denied"), std::string::npos) << screen;
    EXPECT_NE(screen.find("memory-denied"), std::string::npos) << screen;

    // The close writes the settings back, as the user, into the user's file.
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(20s));
    EXPECT_EQ(server.exitCode(), 0) << server.standardError();
    EXPECT_NE(server.settings().find("maxconn=1024\r\n"), std::string::npos) << server.settings();
    ASSERT_EQ(::stat(server.settingsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, Nobody);
}

struct RefusalCase {
    const char* Name;
    const char* User;
    bool AsTheUser;  // started by the user instead of root
    // Shell words run in the key directory's parent before the start, as root.
    const char* Setup;
    const char* Cause;
};

class RootStartRefusal : public testing::TestWithParam<RefusalCase> {};

// The start ends with status 1 and its cause, before serving or making a key.
// A start that is wrongly let through serves: the wait ends at 30 s.
TEST_P(RootStartRefusal, EndsTheStartWithItsCause) {
    if (!CanRunAsRoot() || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root, setpriv and the user nobody";
    }
    const RootDirectory root;
    const fs::path keys = root.Keys();
    if (*GetParam().Setup != '\0') {
        ASSERT_EQ(testing_support::runCommand({"sh", "-c",
                                               std::string("cd ") + keys.parent_path().string() +
                                                   " && " + GetParam().Setup})
                      .exitCode,
                  0);
    }
    RootStartedServer started(testing_support::freePort(), testing_support::freePort(),
                              "/bin/true");
    if (GetParam().AsTheUser) {
        started.Server.setLauncher(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const auto status =
        started.Server.run({"--user", GetParam().User, "--host-key-dir", keys.string()}, 30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string error = started.Server.standardError();
    EXPECT_NE(error.find(std::string("VornTelSrv: cannot start as root for user \"") +
                         GetParam().User + "\": "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(GetParam().Cause), std::string::npos) << error;
    EXPECT_EQ(error.find(" listening "), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(keys / "ssh_host_rsa_key"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RootStartRefusal,
    testing::Values(
        RefusalCase{"NotStartedAsRoot", "nobody", true, "", "--user needs a start as root"},
        RefusalCase{"Root", "root", false, "", "is root (uid or gid 0)"},
        RefusalCase{"UnknownUser", "vorntelsrv-no-such-user", false, "",
                    "no user \"vorntelsrv-no-such-user\""},
        RefusalCase{"KeyReadableByOthers", "nobody", false,
                    "mkdir keys && echo x >keys/ssh_host_ed25519_key && chmod 644 "
                    "keys/ssh_host_ed25519_key",
                    "ssh_host_ed25519_key can be read or written by others than root"},
        RefusalCase{"KeyOwnedByTheUser", "nobody", false,
                    "mkdir keys && echo x >keys/ssh_host_ed25519_key && chmod 600 "
                    "keys/ssh_host_ed25519_key && chown nobody keys/ssh_host_ed25519_key",
                    "ssh_host_ed25519_key is not owned by root (owner uid 65534)"},
        RefusalCase{"KeyALink", "nobody", false,
                    "mkdir keys && echo x >secret && chmod 600 secret && ln -s ../secret "
                    "keys/ssh_host_ed25519_key",
                    "ssh_host_ed25519_key is a symbolic link"},
        RefusalCase{"DirectoryWritableByOthers", "nobody", false, "mkdir keys && chmod 777 keys",
                    "the host key directory"},
        RefusalCase{"DirectoryOwnedByTheUser", "nobody", false, "mkdir keys && chown nobody keys",
                    "is not owned by root"}),
    [](const auto& info) { return std::string(info.param.Name); });

// --check with --user looks at the key directory, as root or as the user, and never makes a key.
TEST(RootStart, CheckLooksAtTheKeyDirectoryAndMakesNoKey) {
    if (!CanRunAsRoot() || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root, setpriv and the user nobody";
    }
    const RootDirectory root;
    RootStartedServer started(testing_support::freePort(), testing_support::freePort(),
                              "/bin/true");
    const std::vector<std::string> check = {"--user", "nobody", "--host-key-dir",
                                            root.Keys().string(), "--check"};
    ASSERT_TRUE(started.Server.run(check));
    EXPECT_NE(started.Server.standardOutput().find("root-host-keys directory=\"" +
                                                   root.Keys().string() + "\" state=made-at-start"),
              std::string::npos)
        << started.Server.standardOutput();
    EXPECT_FALSE(fs::exists(root.Keys()));

    // Made by a start, seen by a check as the user: the fingerprints from the public keys.
    ASSERT_TRUE(started.Server.startListening(
        started.FSshPort, false, {"--user", "nobody", "--host-key-dir", root.Keys().string()}));
    ASSERT_TRUE(started.Logs("ssh-host-key type=ssh-ed25519 fingerprint="));
    const std::string logged = started.Server.standardError();
    const std::size_t at = logged.find("fingerprint=SHA256:");
    const std::string fingerprint = logged.substr(at, logged.find(' ', at) - at);
    started.Server.signal(SIGTERM);
    ASSERT_TRUE(started.Server.exited(20s));

    started.Server.setLauncher(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const auto status = started.Server.run(check);
    ASSERT_TRUE(status);
    const std::string output = started.Server.standardOutput();
    EXPECT_EQ(*status, 0) << output;
    EXPECT_NE(output.find("ssh-host-key file=\"" + (root.Keys() / "ssh_host_ed25519_key").string() +
                          "\" type=ssh-ed25519 " + fingerprint),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("value section=ssh key=hostkeys used=root-start"), std::string::npos)
        << output;

    // A key file given away to the user is a problem for the check too.
    ASSERT_EQ(::chown((root.Keys() / "ssh_host_rsa_key").c_str(), Nobody, NoGroup), 0);
    const auto refused = started.Server.run(check);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, 1) << started.Server.standardOutput();
    EXPECT_NE(started.Server.standardOutput().find("is not owned by root"), std::string::npos)
        << started.Server.standardOutput();
}

}  // namespace
