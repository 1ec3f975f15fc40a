// `cmake --install` into a directory of its own, and the installed program run
// from there: as a desktop user would, and as the service's user does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Callers.h"
#include "TestSupport.h"
#include "e2e/Commands.h"
#include "e2e/Reading.h"
#include "e2e/ServerProcess.h"

// Installs the build tree into a fresh prefix in each test, then checks the files laid out there
// or runs the installed program. install() comes first; the tests that start the program next
// write its settings file and hand its path to InstalledServer, which spawns it, waits for its
// port and reaps it. UnprivilegedUser repeats this through setpriv for each PrivilegeCase, and
// expects either a served call and a saved settings file, or exit code 1 and a bind error on
// standard error. Tests that depend on root or an outside tool are skipped where it is missing.
extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::ServerProcess;

namespace {

// Each install goes to a prefix of its own.
class TemporaryDirectory : public testing_support::TemporaryDirectory {
public:
    TemporaryDirectory() : testing_support::TemporaryDirectory("vorntelsrv-install") {}
};

// CMAKE_COMMAND and BUILD_DIR are set when the tests are compiled. --prefix replaces the
// configured prefix, so paths written into installed files have to follow the one given here.
testing_support::CommandResult install(const fs::path& prefix) {
    return testing_support::runCommand(
        {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.string()});
}

// The file type is checked first, because a directory that may be entered passes X_OK as well.
bool isExecutableFile(const fs::path& path) {
    return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// The value of `key` in a desktop entry or unit file, from its first line.
std::string valueOf(const std::string& text, const std::string& key) {
    // The newline in front, of the key and of the text, lets a key match only at the start of a
    // line, the first line included: "Exec" does not match inside "TryExec=".
    const std::string line = "\n" + key + "=";
    const auto at = ("\n" + text).find(line);
    if (at == std::string::npos) {
        // A missing key and a key without a value look the same to the caller.
        return {};
    }
    // `at` counts in the text with the extra newline, hence the 1 taken off. For "Exec=/a\n" and
    // "Exec", at is 0 and the searched line has 6 characters, so the value starts at 5, the slash.
    const auto start = at + line.size() - 1;
    // On a last line without a newline, find() gives npos; the length is then far too large and
    // substr() cuts it at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
}

// An installed program started where it lies (its settings file is the one
// beside it), with `launcher` words in front, such as a change of user.
class InstalledServer {
public:
    InstalledServer(const fs::path& program, const std::vector<std::string>& launcher,
                    const fs::path& errors) {
        std::vector<std::string> words = launcher;
        words.push_back(program.string());
        std::vector<char*> argv;
        // The pointers are taken after the last push_back, since a growing vector would move the
        // strings they point into. `words` must stay unchanged until the spawn.
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        testing_support::HeadlessEnvironment envp;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // The child opens this file before the launcher runs, so a change of user in the launcher
        // does not affect whether it can be created.
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // From "/", neither the settings file nor demo-bbs can be found by way of the working
        // directory. The actions run in the order added, so this comes after the files are opened.
        posix_spawn_file_actions_addchdir_np(&actions, "/");
        // posix_spawn does not search PATH, so the first word must be a path. setpriv replaces
        // itself with the program, which keeps pid_ the server's own. A failure comes back as the
        // return value, not in errno.
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.get());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + words.front());
        }
    }
    ~InstalledServer() {
        // ended() sets pid_ to -1 once it has reaped the child. Without this check kill() would
        // get -1, which signals every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Tries the port until it accepts, for up to 15 seconds. ended() is both the pause between
    // tries and the way out when the program has stopped early, so a failed start is reported
    // without the full wait.
    bool listensOn(std::uint16_t port) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (testing_support::accepts(port)) {
                return true;
            }
            if (ended(20ms)) {
                return false;
            }
        }
        return false;
    }

    // Looks at least once, even when `within` is zero. The call that finds the child ended reaps
    // it and stores its exit code; later calls return true at once.
    bool ended(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        do {
            int status = 0;
            if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A death by signal is counted as shells do, 128 plus the signal: SIGKILL (9)
                // gives 137. It therefore cannot pass for a normal exit with 0.
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (pid_ <= 0) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Call this before ended() has returned true, while pid_ still names the child.
    void close() const { ::kill(pid_, SIGTERM); }
    // Empty until ended() has returned true.
    std::optional<int> exitCode() const { return exitCode_; }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// Compared byte for byte with the installed file, line ends included, so a change of the installed
// defaults has to be made here too.
const std::string FirstSettings =
    "[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=2\r\nworkingdir=\r\n"
    "commandline=demo-bbs %N %H\r\n";

TEST(Install, LaysOutTheProgramItsSettingsAndTheDesktopAndServiceFiles) {
    TemporaryDirectory prefix;
    const auto result = install(prefix.path());
    ASSERT_EQ(result.exitCode, 0) << result.output;

    EXPECT_TRUE(isExecutableFile(prefix.path() / "VornTelSrv"));
    EXPECT_TRUE(isExecutableFile(prefix.path() / "demo-bbs"));
    EXPECT_TRUE(isExecutableFile(prefix.path() / "vorn-door"));
    EXPECT_EQ(testing_support::readFile(prefix.path() / "VornTelSrv.INI"), FirstSettings);

    const std::string desktop =
        testing_support::readFile(prefix.path() / "share/applications/vorntelsrv.desktop");
    // The prefix is known only at install time, so the absolute path must be filled in then, not
    // when the project is configured.
    EXPECT_EQ(valueOf(desktop, "Exec"), (prefix.path() / "VornTelSrv").string());
    // A missing Icon key fails here too, as the empty path is no regular file.
    EXPECT_TRUE(fs::is_regular_file(valueOf(desktop, "Icon"))) << valueOf(desktop, "Icon");
    for (const char* size : {"16x16", "32x32", "48x48", "64x64"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/icons/hicolor" / size / "apps" /
                                        "vorntelsrv.png"))
            << size;
    }
    const std::string unit =
        testing_support::readFile(prefix.path() / "share/vorntelsrv/vorntelsrv.service");
    // In systemd a leading "!" starts the command without the change of user that User= asks for;
    // here the user's name goes to the program as an argument.
    EXPECT_EQ(valueOf(unit, "ExecStart"),
              "!" + (prefix.path() / "VornTelSrv").string() + " --user vorntelsrv");
    for (const char* file : {"filter.d/vorntelsrv.conf", "jail.d/vorntelsrv.conf"}) {
        EXPECT_TRUE(fs::is_regular_file(prefix.path() / "share/vorntelsrv/fail2ban" / file))
            << file;
    }
}

TEST(Install, DesktopEntryIsValid) {
    if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) {
        GTEST_SKIP() << "desktop-file-validate is missing (desktop-file-utils)";
    }
    TemporaryDirectory prefix;
    ASSERT_EQ(install(prefix.path()).exitCode, 0);
    const auto check = testing_support::runCommand(
        {"desktop-file-validate",
         (prefix.path() / "share/applications/vorntelsrv.desktop").string()});
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST(Install, ServiceUnitVerifies) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is missing; the unit was not checked";
    }
    // The unit is verified where it was installed, because systemd-analyze also looks for the
    // program that ExecStart names.
    TemporaryDirectory prefix;
    ASSERT_EQ(install(prefix.path()).exitCode, 0);
    const auto check = testing_support::runCommand(
        {"systemd-analyze", "verify",
         (prefix.path() / "share/vorntelsrv/vorntelsrv.service").string()});
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

TEST(Install, AgainKeepsTheSysopsSettings) {
    TemporaryDirectory prefix;
    ASSERT_EQ(install(prefix.path()).exitCode, 0);
    // Differs from the first settings in its values and in the keys it leaves out, so both an
    // overwrite and a merge would show.
    const std::string mine = "[config]\r\nport=2424\r\ncommandline=my-bbs %N %H\r\n";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the second install runs.
    std::ofstream(prefix.path() / "VornTelSrv.INI", std::ios::binary) << mine;
    ASSERT_EQ(install(prefix.path()).exitCode, 0);
    EXPECT_EQ(testing_support::readFile(prefix.path() / "VornTelSrv.INI"), mine);
}

// The installed program finds its settings beside itself and the demo BBS by
// its bare name, wherever it was installed.
TEST(Install, InstalledProgramServesTheDemoBbs) {
    TemporaryDirectory prefix;
    ASSERT_EQ(install(prefix.path()).exitCode, 0);
    // The installed settings name port 23, which may be taken or forbidden to this user, so they
    // are replaced with a free port.
    const auto port = testing_support::freePort();
    std::ofstream(prefix.path() / "VornTelSrv.INI", std::ios::binary)
        << ServerProcess::settingsText(port, 4, 2, prefix.path().string(), "demo-bbs %N %H");

    InstalledServer server(prefix.path() / "VornTelSrv", {}, prefix.path() / "errors.txt");
    ASSERT_TRUE(server.listensOn(port)) << testing_support::readFile(prefix.path() / "errors.txt");
    auto caller = testing_support::connectCaller(port);
    // Reads as far as the menu's Goodbye entry, by which time the line naming the node has
    // arrived.
    const std::string seen = testing_support::readUntilText(caller.get(), "(G) Goodbye");
    EXPECT_NE(seen.find("You are on node 1,"), std::string::npos) << seen;
    server.close();
    // Must come before exitCode(), which has no value until the child is reaped.
    ASSERT_TRUE(server.ended(10s));
    EXPECT_EQ(server.exitCode(), 0);
}

// How a port below 1024 is opened without root: the file capability that a root
// install gives the program, the service's ambient capability, and neither.
struct PrivilegeCase {
    const char* name;
    std::vector<std::string> setpriv;  // after the change of user
    bool fileCapability;               // as the install left it; otherwise taken away
    bool port23;                       // the port of a fresh install; otherwise a free one
    bool binds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrivilegeCase; without it a failure would print the struct's raw bytes.
void PrintTo(const PrivilegeCase& privilege, std::ostream* out) {
    *out << privilege.name;
}

using testing_support::LowPortLock;

class UnprivilegedUser : public testing::TestWithParam<PrivilegeCase> {};

// Installed as root, run by a user who owns the settings file but not the program
// or its directory, as the service's user and a desktop user who followed the
// README do. The settings are still saved at the close.
TEST_P(UnprivilegedUser, OpensALowPortOnlyWithACapability) {
    // Root is needed for chown, for setcap and for setpriv's change of user.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    }
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    TemporaryDirectory prefix;
    const auto installed = install(prefix.path());
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    // Lets the other user enter the prefix and run the program, while writing there stays with the
    // owner.
    fs::permissions(prefix.path(), fs::perms(0755));
    const fs::path home = prefix.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), nobody, nogroup), 0);
    const std::string program = (prefix.path() / "VornTelSrv").string();
    // Read before the capability may be taken away below.
    const auto capabilities = testing_support::runCommand({"getcap", program});
    if (installed.output.find("Could not give " + program + " cap_net_bind_service") !=
        std::string::npos) {
        GTEST_SKIP() << "this file system takes no file capabilities: " << installed.output;
    }
    // A root install says that it gave the capability, and did.
    EXPECT_NE(installed.output.find("Gave " + program + " cap_net_bind_service"), std::string::npos)
        << installed.output;
    // "ep" is effective and permitted: the kernel gives the capability at exec, without the
    // program having to raise it.
    EXPECT_NE(capabilities.output.find("cap_net_bind_service=ep"), std::string::npos)
        << capabilities.output;
    // A file capability left in place would hide what the case tests, and would also make the
    // kernel clear the ambient set at exec.
    if (!GetParam().fileCapability) {
        ASSERT_EQ(testing_support::runCommand({"setcap", "-r", program}).exitCode, 0);
    }
    // Taken before a port is chosen and held until the test returns, so the choice and the
    // server's bind fall under one lock.
    const LowPortLock lock;
    std::optional<std::uint16_t> port = 23;
    if (!GetParam().port23) {
        port = testing_support::freeLowPort();
    } else if (testing_support::accepts(23)) {
        GTEST_SKIP() << "port 23 is taken on this machine";
    }
    ASSERT_TRUE(port);
    const fs::path settings = prefix.path() / "VornTelSrv.INI";
    // Max. Connections above its range: the close saves it clamped.
    std::ofstream(settings, std::ios::binary)
        << "; the sysop's notes\r\n"
        << ServerProcess::settingsText(*port, 5000, 2, home.string(), "demo-bbs %N %H");
    // The user may write this file but cannot create another beside it, so the save has to work on
    // the file itself.
    ASSERT_EQ(::chown(settings.c_str(), nobody, nogroup), 0);

    // The numbers must match nobody and nogroup above. Leaving user 0 drops root's capabilities,
    // so what remains comes from the file or from the ambient set.
    std::vector<std::string> launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
    launcher.insert(launcher.end(), GetParam().setpriv.begin(), GetParam().setpriv.end());
    const fs::path errors = home / "errors.txt";
    InstalledServer server(prefix.path() / "VornTelSrv", launcher, errors);
    if (!GetParam().binds) {
        ASSERT_TRUE(server.ended(15s));
        EXPECT_EQ(server.exitCode(), 1);
        const std::string text = testing_support::readFile(errors);
        EXPECT_NE(text.find("Error: Could Not Bind To Port " + std::to_string(*port)),
                  std::string::npos)
            << text;
        // The cause, and the ways to a low port without root.
        EXPECT_NE(text.find(" bind-failed port=" + std::to_string(*port) +
                            " address=0.0.0.0:" + std::to_string(*port) +
                            " error=\"Permission denied\" hint=\"ports below 1024 need "
                            "CAP_NET_BIND_SERVICE"),
                  std::string::npos)
            << text;
        // No server is running in this case, so the call and the saved settings below do not
        // apply.
        return;
    }
    ASSERT_TRUE(server.listensOn(*port)) << testing_support::readFile(errors);
    auto caller = testing_support::connectCaller(*port);
    const std::string seen = testing_support::readUntilText(caller.get(), "(G) Goodbye");
    EXPECT_NE(seen.find("You are on node 1,"), std::string::npos) << seen;
    server.close();
    ASSERT_TRUE(server.ended(10s));
    EXPECT_EQ(server.exitCode(), 0);
    // Without a save the file would still say 5000. With it, 1024 stands there, and the note and
    // the other values are as written.
    EXPECT_EQ(testing_support::readFile(settings),
              "; the sysop's notes\r\n" +
                  ServerProcess::settingsText(*port, 1024, 2, home.string(), "demo-bbs %N %H"));
}

// The ambient case also sets the inheritable set, because the kernel admits to the ambient set
// only what is both permitted and inheritable. The lambda makes the case's name part of the test's
// name, so names must be unique and hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Privileges, UnprivilegedUser,
    testing::Values(
        // As a desktop user starts it from the menu after `sudo cmake --install`.
        PrivilegeCase{"DesktopUserOnPort23", {}, true, true, true},
        PrivilegeCase{"AmbientCapability",
                      {"--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
                       "--bounding-set=-all,+net_bind_service"},
                      false,
                      false,
                      true},
        PrivilegeCase{"None", {"--inh-caps=-all", "--bounding-set=-all"}, false, false, false}),
    [](const testing::TestParamInfo<PrivilegeCase>& info) { return std::string(info.param.name); });

}  // namespace
