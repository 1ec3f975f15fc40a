// SSH callers from OpenSSH's ssh and from paramiko on the built server: the
// demo BBS beside a Telnet caller, what is refused, a key-only board, the
// back-pressure against a client that does not read, and hostile callers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Callers.h"
#include "TestSupport.h"
#include "e2e/Commands.h"
#include "e2e/ServerProcess.h"
#include "e2e/SshCalls.h"
#include "e2e/TmuxTerminal.h"
#include "platform/Pipe.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;
using testing_support::TmuxTerminal;

namespace {

bool Available(const char* Path) {
    return ::access(Path, X_OK) == 0;
}

// A server with an SSH port beside its Telnet port, serving Command.
class SshServer {
public:
    explicit SshServer(const std::string& Command, const std::string& SshLines = {},
                       const std::string& Defences = {})
        : Server(VORNTELSRV),
          Port(testing_support::freePort()),
          SshPort(testing_support::freePort()) {
        Server.writeSettings(
            ServerProcess::settingsText(Port, 4, 2, Server.dir().string(), Command) +
            testing_support::sshSection(SshPort, SshLines) +
            (Defences.empty() ? "" : "[defences]\r\n" + Defences));
    }

    bool Start() { return Server.startListening(SshPort); }
    bool Stop() {
        Server.signal(SIGTERM);
        return Server.exited(20s);
    }
    std::filesystem::path Dir() const { return Server.dir(); }

    // OpenSSH's ssh with nothing from the user's own configuration.
    std::string Ssh(const std::string& Extra = {}) const {
        return testing_support::sshCommand(SshPort, Dir() / "known_hosts", Extra);
    }

    // Waits for a line of the log that matches.
    bool Logs(const std::string& Pattern, std::chrono::seconds Within = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + Within;
        const std::regex line(Pattern);
        for (;;) {
            if (std::regex_search(Server.standardError(), line)) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    ServerProcess Server;
    std::uint16_t Port;
    std::uint16_t SshPort;
};

// A shell command's exit code and everything it wrote, standard error included.
testing_support::CommandResult Shell(const std::string& Command) {
    return testing_support::runCommand({"sh", "-c", Command + " 2>&1"});
}

long RssKiB(pid_t Pid) {
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds within = 30s) {
    return testing_support::waitUntil(condition, within);
}

// Calls the demo BBS with Command in a window of its own and says goodbye:
// whether the BBS's goodbye showed.
bool CallsTheDemo(TmuxTerminal& Terminal, const std::string& Name, const std::string& Command) {
    Terminal.open(Name, Command);
    if (!Terminal.shows(Name, "(G) Goodbye")) {
        return false;
    }
    Terminal.typeLine(Name, "G");
    return Terminal.shows(Name, "Goodbye from node");
}

// Whether Command in a window of its own ends without being let in.
bool IsDenied(TmuxTerminal& Terminal, const std::string& Name, const std::string& Command) {
    Terminal.open(Name, Command);
    return Terminal.shows(Name, "[program ended]") &&
           Terminal.screen(Name).find("Permission denied") != std::string::npos &&
           Terminal.screen(Name).find("VornTelSrv") == std::string::npos;
}

bool ToolsPresent() {
    return Available("/usr/bin/ssh") && Available("/usr/bin/tmux") &&
           Available("/usr/bin/ssh-keygen");
}

TEST(SshSession, AnSshAndATelnetCallerMeetOnTheDemoBbsAndTheHostKeyStays) {
    if (!ToolsPresent() || !Available("/usr/bin/telnet")) {
        GTEST_SKIP() << "needs ssh, tmux and telnet (scripts/install-deps.sh test)";
    }
    SshServer server(std::string(DEMO_BBS) + " %N %H");
    ASSERT_TRUE(server.Start()) << server.Server.standardError();
    EXPECT_TRUE(server.Logs("ssh-host-key type=ssh-ed25519 fingerprint=SHA256:\\S+ file=\""));
    EXPECT_TRUE(server.Logs("ssh-host-key type=ssh-rsa fingerprint=SHA256:"));
    const auto key = std::filesystem::status(server.Dir() / "ssh_host_ed25519_key");
    EXPECT_EQ(key.permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    TmuxTerminal terminal;
    terminal.open("telnet", "telnet 127.0.0.1 " + std::to_string(server.Port));
    ASSERT_TRUE(terminal.shows("telnet", "(G) Goodbye")) << terminal.screen("telnet");
    terminal.open("ssh", server.Ssh());
    ASSERT_TRUE(terminal.shows("ssh", "(G) Goodbye")) << terminal.screen("ssh");
    EXPECT_NE(terminal.screen("ssh").find("You are on node 2,"), std::string::npos)
        << terminal.screen("ssh");
    EXPECT_TRUE(server.Logs("connect from=127\\.0\\.0\\.1:\\d+ node=2 transport=ssh\n"));

    terminal.typeLine("ssh", "W");
    ASSERT_TRUE(terminal.shows("ssh", "(you)")) << terminal.screen("ssh");
    // The BBS echoes, and the relay answered its negotiation: W shows once.
    EXPECT_NE(terminal.screen("ssh").find("Your choice (W, M or G): W\n"), std::string::npos)
        << terminal.screen("ssh");
    terminal.typeLine("telnet", "W");
    ASSERT_TRUE(terminal.shows("telnet", "(you)")) << terminal.screen("telnet");
    EXPECT_NE(terminal.screen("telnet").find("Node 2  127.0.0.1"), std::string::npos)
        << terminal.screen("telnet");

    terminal.typeLine("ssh", "M");
    ASSERT_TRUE(terminal.shows("ssh", "Your message")) << terminal.screen("ssh");
    terminal.typeLine("ssh", "Hello over SSH");
    ASSERT_TRUE(terminal.shows("ssh", "Your message is on the wall.")) << terminal.screen("ssh");
    terminal.typeLine("telnet", "M");
    ASSERT_TRUE(terminal.shows("telnet", "node 2: Hello over SSH")) << terminal.screen("telnet");
    terminal.typeLine("telnet", "");

    terminal.typeLine("ssh", "G");
    ASSERT_TRUE(terminal.shows("ssh", "[program ended]")) << terminal.screen("ssh");
    const std::string screen = terminal.screen("ssh");
    EXPECT_NE(screen.find("Goodbye from node 2."), std::string::npos) << screen;
    // No Telnet command showed as junk.
    for (const char* junk : {"\xff", "\u00ff", "\ufffd", "^]"}) {
        EXPECT_EQ(screen.find(junk), std::string::npos) << screen;
    }

    // A restart reads the same keys: the known host still matches.
    const std::string known = testing_support::readFile(server.Dir() / "known_hosts");
    ASSERT_FALSE(known.empty());
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start()) << server.Server.standardError();
    EXPECT_TRUE(CallsTheDemo(terminal, "again", server.Ssh("-o StrictHostKeyChecking=yes")))
        << terminal.screen("again");
    EXPECT_EQ(testing_support::readFile(server.Dir() / "known_hosts"), known);
}

TEST(SshSession, OnlyAShellIsServed) {
    if (!ToolsPresent() || !Available("/usr/bin/sftp")) {
        GTEST_SKIP() << "needs ssh, sftp and tmux (scripts/install-deps.sh test)";
    }
    SshServer server(std::string(DEMO_BBS) + " %N %H");
    ASSERT_TRUE(server.Start()) << server.Server.standardError();
    const std::string ssh = server.Ssh();

    const auto command = Shell(server.Ssh() + " id");
    EXPECT_NE(command.exitCode, 0) << command.output;
    EXPECT_EQ(command.output.find("uid="), std::string::npos) << command.output;
    EXPECT_TRUE(server.Logs("ssh-refused from=127\\.0\\.0\\.1:\\d+ request=exec\n"));

    const auto sftp = Shell("sftp -F /dev/null -P " + std::to_string(server.SshPort) +
                            " -o UserKnownHostsFile=" + (server.Dir() / "known_hosts").string() +
                            " -o StrictHostKeyChecking=accept-new -o BatchMode=yes "
                            "guest@127.0.0.1 </dev/null");
    EXPECT_NE(sftp.exitCode, 0) << sftp.output;
    EXPECT_TRUE(server.Logs("ssh-refused from=127\\.0\\.0\\.1:\\d+ request=subsystem\n"));

    // -R with ExitOnForwardFailure ends the client.
    const auto remote =
        Shell(server.Ssh("-tt -o ExitOnForwardFailure=yes -R 0:127.0.0.1:9") + " </dev/null");
    EXPECT_NE(remote.exitCode, 0) << remote.output;
    EXPECT_NE(remote.output.find("forwarding failed"), std::string::npos) << remote.output;
    EXPECT_TRUE(server.Logs("ssh-refused from=127\\.0\\.0\\.1:\\d+ request=tcpip-forward\n"));

    // A connect through -L is turned down by the server.
    TmuxTerminal terminal;
    const std::uint16_t local = testing_support::freePort();
    terminal.open("ssh", server.Ssh("-v -L " + std::to_string(local) +
                                    ":127.0.0.1:" + std::to_string(server.Port)) +
                             " 2>" + (server.Dir() / "ssh-v.txt").string());
    ASSERT_TRUE(terminal.shows("ssh", "(G) Goodbye")) << terminal.screen("ssh");
    const auto through =
        Shell("timeout 20 telnet 127.0.0.1 " + std::to_string(local) + " </dev/null");
    EXPECT_EQ(through.output.find("Welcome"), std::string::npos) << through.output;
    EXPECT_TRUE(Eventually([&] {
        return testing_support::readFile(server.Dir() / "ssh-v.txt")
                   .find("administratively prohibited") != std::string::npos;
    })) << testing_support::readFile(server.Dir() / "ssh-v.txt");
    EXPECT_TRUE(server.Logs("ssh-refused from=127\\.0\\.0\\.1:\\d+ request=direct-tcpip\n"));
}

// The relay answers the BBS's Telnet as a terminal: the pty-req's type and
// size, every window change again, echo and SGA accepted, everything else
// refused; no command reaches the screen, and utf8=on shows CP437 as UTF-8.
TEST(SshSession, TheRelayIsTheBbssTelnetClient) {
    if (!ToolsPresent()) {
        GTEST_SKIP() << "needs ssh and tmux (scripts/install-deps.sh test)";
    }
    SshServer server(std::string(TELNET_PROBE_BBS) + " %N %H record", "utf8=on\r\n");
    ASSERT_TRUE(server.Start()) << server.Server.standardError();
    TmuxTerminal terminal;
    terminal.open("ssh", "env TERM=xterm-256color " + server.Ssh(), 100, 40);
    ASSERT_TRUE(terminal.shows("ssh", "ready>")) << terminal.screen("ssh");
    EXPECT_NE(terminal.screen("ssh").find("box:\u2554\u2550\u2557 iac:\u00a0:end"),
              std::string::npos)
        << terminal.screen("ssh");
    const std::filesystem::path record = server.Dir() / "record";
    const std::string iac = "\xff";
    const auto naws = [&](int columns, int rows) {
        return iac + "\xfa\x1f" + std::string{'\0', char(columns), '\0', char(rows)} + iac + "\xf0";
    };
    const std::string answers = iac + "\xfb\x18" + iac + "\xfd\x01" + iac + "\xfd\x03" + iac +
                                "\xfb\x1f" + naws(100, 40) + iac + "\xfc" + std::string(1, '\0') +
                                iac + "\xfe" + std::string(1, '\0') + iac + "\xfc\x22" + iac +
                                "\xfa\x18" + std::string(1, '\0') + "xterm-256color" + iac + "\xf0";
    EXPECT_TRUE(Eventually([&] { return testing_support::readFile(record) == answers; }))
        << testing_support::readFile(record);
    terminal.resize("ssh", 120, 50);
    EXPECT_TRUE(Eventually([&] {
        return testing_support::readFile(record) == answers + naws(120, 50);
    })) << testing_support::readFile(record);
    terminal.type("ssh", "\u2554");
    EXPECT_TRUE(Eventually([&] {
        return testing_support::readFile(record) == answers + naws(120, 50) + "\xc9";
    })) << testing_support::readFile(record);
}

// SHA-1 signatures and key exchange, DSA and CBC are never offered.
TEST(SshSession, OldAlgorithmsAreNotOffered) {
    if (!ToolsPresent()) {
        GTEST_SKIP() << "needs ssh (scripts/install-deps.sh test)";
    }
    SshServer server(std::string(DEMO_BBS) + " %N %H");
    ASSERT_TRUE(server.Start()) << server.Server.standardError();
    const struct {
        const char* Option;
        const char* Refusal;
    } cases[] = {
        {"-o HostKeyAlgorithms=ssh-rsa", "no matching host key type found"},
        {"-o HostKeyAlgorithms=ssh-dss", "no matching host key type found"},
        {"-o KexAlgorithms=diffie-hellman-group14-sha1", "no matching key exchange method found"},
        {"-c aes128-cbc", "no matching cipher found"},
        {"-c 3des-cbc", "no matching cipher found"},
    };
    for (const auto& old : cases) {
        const auto call = Shell(server.Ssh(old.Option) + " true");
        EXPECT_NE(call.exitCode, 0) << old.Option;
        EXPECT_NE(call.output.find(old.Refusal), std::string::npos) << old.Option << "\n"
                                                                    << call.output;
    }
    const auto offer = Shell(server.Ssh("-vv") + " true");
    EXPECT_NE(offer.output.find("kex-strict-s-v00@openssh.com"), std::string::npos) << offer.output;
    EXPECT_NE(offer.output.find("host key algorithms: ssh-ed25519,rsa-sha2-512,rsa-sha2-256\r"),
              std::string::npos)
        << offer.output;
}

TEST(SshSession, AKeyOnlyBoardLetsInItsKeysAlone) {
    if (!ToolsPresent()) {
        GTEST_SKIP() << "needs ssh, ssh-keygen and tmux (scripts/install-deps.sh test)";
    }
    testing_support::TemporaryDirectory keys{"ssh-keys"};
    for (const char* name : {"caller", "stranger", "elsewhere"}) {
        ASSERT_EQ(
            Shell("ssh-keygen -q -t ed25519 -N '' -f " + (keys.path() / name).string()).exitCode,
            0);
    }
    const auto pub = [&](const char* name) {
        return testing_support::readFile(keys.path() / (std::string(name) + ".pub"));
    };
    std::ofstream(keys.path() / "authorized_keys")
        << "# the callers of this board\n"
        << "restrict,from=\"127.0.0.0/8\" " << pub("caller") << "from=\"192.0.2.0/24\" "
        << pub("elsewhere") << "command=\"/bin/sh\" " << pub("stranger");
    SshServer server(std::string(DEMO_BBS) + " %N %H",
                     "authorizedkeys=" + (keys.path() / "authorized_keys").string() + "\r\n");
    ASSERT_TRUE(server.Start()) << server.Server.standardError();
    EXPECT_TRUE(server.Logs("ssh-key-refused file=\"[^\"]+\" line=4 reason=\"option command"));
    EXPECT_TRUE(server.Logs("ssh-keys-only keys=2 "));

    const auto with = [&](const char* name) {
        return server.Ssh("-o IdentityFile=" + (keys.path() / name).string());
    };
    TmuxTerminal terminal;
    EXPECT_TRUE(IsDenied(terminal, "none", server.Ssh())) << terminal.screen("none");
    // A line with an option this server cannot honour lets nobody in.
    EXPECT_TRUE(IsDenied(terminal, "stranger", with("stranger"))) << terminal.screen("stranger");
    // Nor does a key from outside its from= list.
    EXPECT_TRUE(IsDenied(terminal, "elsewhere", with("elsewhere"))) << terminal.screen("elsewhere");
    EXPECT_TRUE(CallsTheDemo(terminal, "caller", with("caller"))) << terminal.screen("caller");
}

// paramiko grants a window of 2 GiB and then reads nothing while the BBS
// sends 100 MB: the relay reads the BBS no further than libssh can pass on.
TEST(SshSession, AClientThatDoesNotReadNeverGrowsTheServer) {
    if (!Available("/usr/bin/python3") ||
        Shell("/usr/bin/python3 -c 'import paramiko'").exitCode != 0) {
        GTEST_SKIP() << "needs python3-paramiko (scripts/install-deps.sh test)";
    }
    constexpr long long Bytes = 100'000'000;
    SshServer server(std::string(BBS_FLOOD) + " %N %H " + std::to_string(Bytes));
    ASSERT_TRUE(server.Start()) << server.Server.standardError();

    auto [toClient, clientInput] = platform::openPipe();
    auto [clientOutput, fromClient] = platform::openPipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toClient.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, fromClient.get(), 1);
    const std::string port = std::to_string(server.SshPort);
    std::vector<std::string> words = {"/usr/bin/python3", PARAMIKO_CLIENT, port, "shell"};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t client = -1;
    ASSERT_EQ(::posix_spawn(&client, "/usr/bin/python3", &actions, nullptr, argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    toClient.reset();
    fromClient.reset();
    const auto readLine = [&] {
        std::string line;
        char c = 0;
        while (::read(clientOutput.get(), &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    };
    ASSERT_EQ(readLine(), "shell");
    ASSERT_TRUE(server.Logs("bbs-start node=1 "));
    const long before = RssKiB(server.Server.pid());
    // paramiko's own thread would read into its window: the client stops
    // altogether, as a caller whose machine hangs. The BBS waits once every
    // buffer on its way is full.
    ::kill(client, SIGSTOP);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(server.Dir() / "waiting"); }, 60s));
    const long held = RssKiB(server.Server.pid());
    EXPECT_LT(held - before, 2048) << "before " << before << " KiB, held " << held << " KiB";

    // Once the client reads, every byte arrives, then the BBS's exit status.
    ::kill(client, SIGCONT);
    ASSERT_EQ(::write(clientInput.get(), "\n", 1), 1);
    const std::string result = readLine();
    const std::size_t greeting = std::string("VornTelSrv v2.00\r\n\r\n").size();
    EXPECT_EQ(result, "read " + std::to_string(greeting + Bytes + 3) + " ends-with-END exit=0");
    int status = 0;
    ::waitpid(client, &status, 0);
    EXPECT_LT(RssKiB(server.Server.pid()) - before, 2048);
}

int ConnectFrom(const char* From, std::uint16_t Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, From, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A thousand connections that never finish the key exchange hold at most
// their share of the login slots; an honest SSH caller and a Telnet caller
// are served beside them, and a blocked address is closed unanswered.
TEST(SshSession, HostileCallersLeaveRoomForHonestOnes) {
    if (!ToolsPresent() || !Available("/usr/bin/fail2ban-regex")) {
        GTEST_SKIP() << "needs ssh, tmux and fail2ban (scripts/install-deps.sh test)";
    }
    SshServer server(std::string(DEMO_BBS) + " %N %H", {}, "blocklist=block.list\r\n");
    std::ofstream(server.Dir() / "block.list") << "127.0.0.9\n";
    ASSERT_TRUE(server.Start()) << server.Server.standardError();

    std::vector<int> silent;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ConnectFrom(i % 2 == 0 ? "127.0.0.3" : "127.0.0.4", server.SshPort);
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    EXPECT_TRUE(server.Logs("refused from=127\\.0\\.0\\.3:\\d+ reason=startups\n"));

    TmuxTerminal terminal;
    EXPECT_TRUE(CallsTheDemo(terminal, "ssh", server.Ssh())) << terminal.screen("ssh");
    EXPECT_TRUE(CallsTheDemo(terminal, "telnet", "telnet 127.0.0.1 " + std::to_string(server.Port)))
        << terminal.screen("telnet");

    // Blocked: closed before the key exchange, without a byte.
    const auto blocked = Shell(server.Ssh("-b 127.0.0.9") + " true");
    EXPECT_NE(blocked.exitCode, 0);
    EXPECT_EQ(blocked.output.find("Permission denied"), std::string::npos) << blocked.output;
    EXPECT_TRUE(server.Logs("refused from=127\\.0\\.0\\.9:\\d+ reason=blocked\n"));

    for (const int fd : silent) {
        ::close(fd);
    }
    // The shipped filter counts the blocked SSH caller's refusal.
    const std::filesystem::path log = server.Dir() / "stderr.txt";
    const auto matched =
        testing_support::runCommand({"fail2ban-regex", "-o", "ip", log.string(), FAIL2BAN_FILTER});
    EXPECT_NE(matched.output.find("127.0.0.9"), std::string::npos) << matched.output;
}

// What the SSH port sends first on a connection from From: its version line,
// or nothing when the connection is closed unanswered.
std::string FirstBytes(const char* From, std::uint16_t Port) {
    const int fd = ConnectFrom(From, Port);
    if (fd < 0) {
        return {};
    }
    timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The automatic ban counts SSH connects as Telnet ones, and holds before the
// key exchange.
TEST(SshSession, ABanHoldsAgainstSshCallers) {
    SshServer server(std::string(DEMO_BBS) + " %N %H", {},
                     "banconnects=3\r\nbanwithin=60\r\nbanfor=60\r\n");
    ASSERT_TRUE(server.Start()) << server.Server.standardError();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(FirstBytes("127.0.0.5", server.SshPort).rfind("SSH-2.0-", 0), 0u) << i;
    }
    // The third within the time starts the ban and is the first it refuses.
    EXPECT_EQ(FirstBytes("127.0.0.5", server.SshPort), "");
    EXPECT_TRUE(server.Logs("ban from=127\\.0\\.0\\.5 connects=3 "));
    EXPECT_EQ(FirstBytes("127.0.0.5", server.SshPort), "");
    EXPECT_TRUE(server.Logs("refused from=127\\.0\\.0\\.5:\\d+ reason=banned\n"));
    EXPECT_EQ(FirstBytes("127.0.0.6", server.SshPort).rfind("SSH-2.0-", 0), 0u)
        << "a ban is for its address alone";
}

}  // namespace
