// The built program, started headless in a directory of its own, as a sysop runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "UnusedUser.h"
#include "e2e/LogLines.h"
#include "e2e/ServerProcess.h"
#include "e2e/UserServer.h"

using namespace std::chrono_literals;
using testing_support::ServerProcess;

namespace {

const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

std::string relay(const char* extra = "") {
    return std::string(RELAY_BBS) + " %N %H" + extra;
}

// BBS processes still running work in the server's directory.
using testing_support::processesWorkingIn;

TEST(Program, GreetsTheCallerAndRunsItsBbs) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size()), Greeting);
    EXPECT_EQ(testing_support::readExactly(caller.get(), 7), "BBS 1\r\n");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
}

// Without standard streams, the server's own descriptors must not take their
// numbers: its messages would then go into its signal pipe or to a caller.
// One install, a board of its own: --settings names the file that the start reads and the close
// writes, and the file beside the program is neither read nor written.
TEST(Program, ASettingsFileGivenByNameIsTheOneReadAndSaved) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings("[config]\r\nport=1\r\n");
    const auto board = server.dir() / "second board.INI";
    testing_support::WriteBytes(
        board.string(), ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay()) +
                            "[other]\r\nkept=1\r\n");
    ASSERT_TRUE(server.startListening(port, false, {"--settings", board.string()}))
        << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size() + 7),
              Greeting + "BBS 1\r\n");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    const std::string log = server.standardError();
    EXPECT_NE(log.find("settings=\"" + board.string() + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("settings-saved path=\"" + board.string() + "\""), std::string::npos) << log;
    EXPECT_EQ(server.settings(), "[config]\r\nport=1\r\n");
    const std::string saved = testing_support::readFile(board);
    EXPECT_NE(saved.find("port=" + std::to_string(port) + "\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("[other]\r\nkept=1\r\n"), std::string::npos) << saved;
}

TEST(Program, StartedWithoutStandardStreamsServesAndClosesNormally) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay()));
    ASSERT_TRUE(server.startListening(port, true));
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(
                      "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd), error),
                  "/dev/null")
            << "descriptor " << fd;
    }
    for (int call = 0; call < 2; ++call) {
        auto caller = testing_support::connectCaller(port);
        testing_support::sendAll(caller.get(), "\r\n");
        EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "BBS 1\r\ngot[]\r\n");
    }
    EXPECT_FALSE(server.exited(500ms));
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
}

TEST(Program, HandsOutNodesInOrderThenSaysBusy) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay(" hold")));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    std::vector<platform::UniqueFd> callers;
    for (int node = 1; node <= 3; ++node) {
        callers.push_back(testing_support::connectCaller(port));
        testing_support::sendAll(callers.back().get(), "\r\n");
        EXPECT_EQ(testing_support::readExactly(callers.back().get(), Greeting.size() + 7),
                  Greeting + "BBS " + std::to_string(node) + "\r\n");
    }
    auto refused = testing_support::connectCaller(port);
    EXPECT_EQ(testing_support::readUntilEnd(refused.get()), Greeting + "BUSY\r\n");
}

TEST(Program, WithoutSettingsFileListensOnPort23AndWritesTheDefaults) {
    const testing_support::LowPortLock lock;
    if (testing_support::accepts(23)) {
        GTEST_SKIP() << "port 23 is taken on this machine";
    }
    ServerProcess server(VORNTELSRV);
    if (!server.startListening(23)) {
        GTEST_SKIP() << "port 23 cannot be bound here: " << server.standardError();
    }
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_EQ(server.settings(),
              "[config]\r\nport=23\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
              "commandline=\r\n");
}

TEST(Program, SavesClampedValuesAndKeepsOtherLines) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        "; sysop's notes\r\n[other]\r\nkey=value\r\n\r\n[config]\r\nport=" + std::to_string(port) +
        "\r\nmaxconn=5000\r\nvisibility=5\r\nextra=kept\r\n"
        "workingdir=/srv/my bbs\r\ncommandline=bbs -n %N -h %H\r\n");
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(
        server.settings(),
        "; sysop's notes\r\n[other]\r\nkey=value\r\n\r\n[config]\r\nport=" + std::to_string(port) +
            "\r\nmaxconn=1024\r\nvisibility=-1\r\nextra=kept\r\n"
            "workingdir=/srv/my bbs\r\ncommandline=bbs -n %N -h %H\r\n");
}

// The box's text stays on standard error; the log adds the cause, and the
// exit status tells a service manager or a script that the start failed.
TEST(Program, FailedBindIsReportedWithItsCauseEndsWithStatus1AndStillWritesTheSettings) {
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 4), 0);
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);

    ServerProcess server(VORNTELSRV);
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, "", relay()));
    std::filesystem::remove(server.settingsPath());
    server.writeSettings("[config]\r\nport=" + std::to_string(port) + "\r\n");
    server.start();
    ASSERT_TRUE(server.exited(15s));
    EXPECT_EQ(server.exitCode(), 1);
    const std::string errors = server.standardError();
    EXPECT_TRUE(std::regex_search(
        errors, std::regex("(^|\n)Error: Could Not Bind To Port " + std::to_string(port) + "\n")))
        << errors;
    EXPECT_TRUE(
        std::regex_search(errors, std::regex("Z bind-failed port=" + std::to_string(port) +
                                             " address=0\\.0\\.0\\.0:" + std::to_string(port) +
                                             " error=\"Address already in use\" hint=")))
        << errors;
    // Which setting to change, and where.
    EXPECT_NE(errors.find(" setting=\"key port of section [config] in " +
                          server.settingsPath().string() + "\"\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find(" listening "), std::string::npos) << errors;
    EXPECT_EQ(server.settings(), "[config]\r\nport=" + std::to_string(port) +
                                     "\r\nmaxconn=255\r\nvisibility=1\r\nworkingdir=\r\n"
                                     "commandline=\r\n");
    // The caller the holder accepts is ours: the server never took one.
    EXPECT_EQ(testing_support::readExactly(holder.get(), 1, 0), "");
}

// A value of the probe's report: the bytes after "key=" up to the line's end.
std::string ReportValue(std::string report, const std::string& key) {
    report.insert(0, "\n");
    const std::size_t at = report.find("\n" + key + "=");
    if (at == std::string::npos) {
        return "<missing " + key + ">";
    }
    const std::size_t start = at + key.size() + 2;
    return report.substr(start, report.find('\n', start) - start);
}

// One caller whose BBS is the probe; its report once the call has ended.
std::string CallTheProbe(std::uint16_t port, const std::filesystem::path& report) {
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "hello from the probe\r\n");
    return testing_support::readFile(report);
}

// Bytes that are not UTF-8 reach the BBS as the file holds them, and the close
// writes them back unchanged.
TEST(Program, Latin1PathAndCommandLineReachTheBbsByteForByte) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const std::filesystem::path home = server.dir() / "r\xE9pertoire";
    std::filesystem::create_directory(home);
    const std::filesystem::path report = server.dir() / "report";
    const std::string settings = ServerProcess::settingsText(
        port, 3, 2, home.string(),
        std::string(BBS_PROBE) + " " + report.string() + " %H caf\xE9 '\xE9t\xE9 \xFF'");
    server.writeSettings(settings);
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    const std::string seen = CallTheProbe(port, report);
    EXPECT_EQ(ReportValue(seen, "cwd"), home.string());
    EXPECT_EQ(ReportValue(seen, "arg3"), "caf\xE9");
    EXPECT_EQ(ReportValue(seen, "arg4"), "\xE9t\xE9 \xFF");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.settings(), settings);
}

// Longer than the 32,767 characters an edit holds by default: the BBS gets it
// whole, and the close writes it back whole.
TEST(Program, LongCommandLineReachesTheBbsWhole) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const std::filesystem::path report = server.dir() / "report";
    const std::string long_word(100000, 'x');
    const std::string settings = ServerProcess::settingsText(
        port, 3, 2, "", std::string(BBS_PROBE) + " " + report.string() + " %H " + long_word);
    server.writeSettings(settings);
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    EXPECT_EQ(ReportValue(CallTheProbe(port, report), "arg3"), long_word);
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.settings(), settings);
}

// exec would stop at the NUL and run the program that its front part names.
// The start says so, every caller is let go, and the close keeps the value.
TEST(Program, ANulByteInTheCommandLineStartsNoBbs) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const std::string settings = ServerProcess::settingsText(
        port, 3, 2, server.dir().string(), std::string(RELAY_BBS) + '\0' + "x %N %H");
    server.writeSettings(settings);
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting);
    ASSERT_TRUE(testing_support::waitForEvent(server, std::regex("^bbs-fail ")))
        << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    const std::string log = server.standardError();
    EXPECT_NE(log.find("Z setting section=config key=commandline file=\"" + std::string(RELAY_BBS) +
                       "\\x00x %N %H\" used=none reason=bad-value note=\"a NUL byte: no BBS "
                       "starts, every caller is let go\"\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("Z bbs-fail node=1 from=127\\.0\\.0\\.1:\\d+ "
                                                  "reason=nul-byte key=commandline\n")))
        << log;
    EXPECT_EQ(log.find(" bbs-start "), std::string::npos) << log;
    EXPECT_EQ(server.settings(), settings);
}

// Old Mac editors end lines with CR alone: such a file is read as lines, its
// values serve the callers, and the close rewrites them in place with the
// file's own line ends, so that the next start reads them too.
TEST(Program, ASettingsFileWithCrLineEndsIsReadAndKeepsThem) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const auto crOnly = [&](int maxconn) {
        std::string text = "; notes\r" + ServerProcess::settingsText(
                                             port, maxconn, 2, server.dir().string(), relay());
        for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) {
            text.erase(at + 1, 1);
        }
        return text;
    };
    server.writeSettings(crOnly(5000));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size() + 7),
              Greeting + "BBS 1\r\n");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_EQ(server.settings(), crOnly(1024));
}

// Editors on other systems put a byte-order mark before the first line.
TEST(Program, ByteOrderMarkIsReadPastAndKept) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const std::string settings =
        "\xEF\xBB\xBF" + ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay());
    server.writeSettings(settings);
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    auto caller = testing_support::connectCaller(port);
    testing_support::sendAll(caller.get(), "\r\n");
    EXPECT_EQ(testing_support::readExactly(caller.get(), Greeting.size() + 7),
              Greeting + "BBS 1\r\n");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.settings(), settings);
}

// What the sysop reads on standard error about the settings, start to close.
TEST(Program, LogsEachUnusableValueAtStartAndTheSaveAtTheClose) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        "[config]\r\nport=" + std::to_string(port) +
        "\r\nmaxconn=0\r\nvisibility=x\r\ncommandline=\r\n[log]\r\nlevel=errors\r\n");
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    const std::string log = server.standardError();
    const std::string path = server.settingsPath().string();
    for (const std::string& line :
         {std::string("setting section=config key=maxconn file=\"0\" used=1 reason=clamped\n"),
          std::string("setting section=config key=visibility file=\"x\" used=1 "
                      "reason=not-a-number note=\"the default\"\n"),
          std::string("command-line-empty note=\"every caller will be greeted and let go\"\n")}) {
        EXPECT_NE(log.find("Z " + line), std::string::npos) << line << log;
    }
    // level=errors: no start, listening or saved line.
    EXPECT_EQ(log.find(" start "), std::string::npos) << log;
    EXPECT_EQ(log.find(" settings-saved "), std::string::npos) << log;
    EXPECT_NE(server.settings().find("maxconn=1\r\n"), std::string::npos);
}

TEST(Program, LogsTheStartAndTheSave) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    const std::string log = server.standardError();
    const std::string path = server.settingsPath().string();
    EXPECT_NE(log.find("Z start version=2.00 settings=\"" + path + "\" pid="), std::string::npos)
        << log;
    EXPECT_NE(log.find("Z listening port=" + std::to_string(port) + " nodes=3 visibility=Hidden\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Z settings-saved path=\"" + path + "\"\n"), std::string::npos) << log;
}

// The close writes the window's five values, as always, over a file that the
// sysop edited meanwhile, and says which of the file's values it replaced;
// a value edited to what the window holds, and other lines, lose nothing.
TEST(Program, TheCloseNamesTheValuesEditedInTheFileThatItReplaced) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const std::string workingdir = server.dir().string();
    server.writeSettings(ServerProcess::settingsText(port, 4, 2, workingdir, relay()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    server.writeSettings(ServerProcess::settingsText(port, 9, 2, workingdir, "other %N") +
                         "; a note\r\n");
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_EQ(server.settings(),
              ServerProcess::settingsText(port, 4, 2, workingdir, relay()) + "; a note\r\n");
    const auto events = testing_support::logEvents(server.standardError());
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "settings-overwritten path=\"" + server.settingsPath().string() +
                            "\" keys=maxconn,commandline note=\"edited in the file while the "
                            "server ran; the window's values were written\""),
              events.end())
        << server.standardError();
}

// A close over a file that nobody touched says nothing of the kind.
TEST(Program, TheCloseOverAnUntouchedFileNamesNoValues) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    // Clamped at start, so the close writes another value than the file's.
    server.writeSettings(ServerProcess::settingsText(port, 5000, 2, "", relay()));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_NE(server.settings().find("maxconn=1024\r\n"), std::string::npos);
    EXPECT_EQ(server.standardError().find("settings-overwritten"), std::string::npos)
        << server.standardError();
}

// Whether a capability set line of /proc ("CapAmb:\t0000000000000400") or of
// the probe's report ("CapAmb=0000000000000400") holds CAP_NET_BIND_SERVICE.
bool HoldsBindCapability(const std::string& hex) {
    return (std::stoull(hex, nullptr, 16) & (1ULL << 10)) != 0;
}

// The sets of a thread or process, by name (CapInh, CapPrm, CapEff, CapAmb).
std::map<std::string, std::string> CapabilitySets(const std::filesystem::path& status) {
    std::map<std::string, std::string> sets;
    std::istringstream lines(testing_support::readFile(status));
    for (std::string line; std::getline(lines, line);) {
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
            if (line.rfind(std::string(set) + ":", 0) == 0) {
                sets[set] = line.substr(line.find_first_not_of(" \t", 7));
            }
        }
    }
    return sets;
}

// As the service unit starts it without the file capability: an ambient
// CAP_NET_BIND_SERVICE. Once its port is bound, no thread of the server, nor
// its guardian, holds it in any set, and no BBS gets it.
TEST(Program, NoBbsGetsTheCapabilityToBindLowPorts) {
    if (!testing_support::UnusedUser::available()) {
        GTEST_SKIP() << "needs root and setpriv to run the program as a user of its own";
    }
    const testing_support::UnusedUser user;
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const std::filesystem::path report = server.dir() / "report";
    server.writeSettings(ServerProcess::settingsText(
        port, 3, 2, server.dir().string(), std::string(BBS_PROBE) + " " + report.string() + " %H"));
    ASSERT_TRUE(testing_support::runAsUser(
        server, user, {"--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"}));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    // The drop comes once every port is bound; the line says it is done.
    ASSERT_TRUE(testing_support::waitForEvent(
        server, std::regex(R"(^capability-dropped name=cap_net_bind_service threads=\d+$)")))
        << server.standardError();

    const std::string seen = CallTheProbe(port, report);
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_EQ(ReportValue(seen, set), "0000000000000000") << set << "\n" << seen;
    }
    const std::filesystem::path tasks = "/proc/" + std::to_string(server.pid()) + "/task";
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        ++threads;
        for (const auto& [set, hex] : CapabilitySets(task.path() / "status")) {
            EXPECT_FALSE(HoldsBindCapability(hex)) << task.path() << " " << set << " " << hex;
        }
    }
    EXPECT_GT(threads, 1);
    int guardians = 0;
    for (const pid_t pid : testing_support::processesOf(user.uid())) {
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        if (testing_support::readFile(proc / "comm") == "vorn-guardian\n") {
            ++guardians;
            for (const auto& [set, hex] : CapabilitySets(proc / "status")) {
                EXPECT_FALSE(HoldsBindCapability(hex)) << "guardian " << set << " " << hex;
            }
        }
    }
    EXPECT_EQ(guardians, 1);
}

// The exit statuses after which the service unit is not restarted.
std::vector<int> StatusesTheUnitDoesNotRestartFor() {
    std::istringstream unit(testing_support::readFile(SERVICE_UNIT));
    std::vector<int> statuses;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("RestartPreventExitStatus=", 0) == 0) {
            std::istringstream words(line.substr(line.find('=') + 1));
            for (int status = 0; words >> status;) {
                statuses.push_back(status);
            }
        }
    }
    return statuses;
}

// A user who may read the settings file but not write it, as with a file
// left root's: the close goes on to its end, and the exit status tells that
// the save failed, a status of its own after which the service is not restarted.
TEST(Program, AFailedSaveEndsTheCloseWithAStatusOfItsOwn) {
    if (!testing_support::UnusedUser::available()) {
        GTEST_SKIP() << "needs root and setpriv to run the program as a user of its own";
    }
    const testing_support::UnusedUser user;
    ServerProcess server(VORNTELSRV);
    ASSERT_EQ(::chmod(server.dir().c_str(), 0755), 0);
    const auto port = testing_support::freePort();
    const std::string settings =
        ServerProcess::settingsText(port, 5000, 2, server.dir().string(), relay());
    server.writeSettings(settings);
    ASSERT_EQ(::chmod(server.settingsPath().c_str(), 0644), 0);
    server.setLauncher(user.launcher());
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    const int status = server.exitCode().value_or(-1);
    EXPECT_EQ(status, 4) << server.standardError();
    const auto events = testing_support::logEvents(server.standardError());
    const std::string notSaved = "settings-not-saved path=\"" + server.settingsPath().string() +
                                 "\" error=\"open: Permission denied\"";
    const auto failed = std::find(events.begin(), events.end(), notSaved);
    EXPECT_NE(failed, events.end()) << server.standardError();
    EXPECT_TRUE(std::any_of(failed, events.end(), [](const std::string& event) {
        return event.rfind("stopped ", 0) == 0;
    })) << server.standardError();
    EXPECT_EQ(server.settings(), settings);
    const std::vector<int> kept = StatusesTheUnitDoesNotRestartFor();
    EXPECT_NE(std::find(kept.begin(), kept.end(), status), kept.end());
}

// A full disk: the settings file lies on a small file system of its own that
// is full by the close (mounted in a mount namespace of the server's own, so
// that nothing outlives the test). The old file stays whole, and the exit
// status says that the save failed.
TEST(Program, ASaveOnAFullDiskEndsTheCloseWithItsStatus) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "needs root and unshare to mount a file system of its own";
    }
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    const std::string settings =
        ServerProcess::settingsText(port, 5000, 2, server.dir().string(), relay());
    const std::filesystem::path staged = server.dir() / "staged.INI";
    std::ofstream(staged, std::ios::binary) << settings;
    std::filesystem::create_directory(server.dir() / "disk");
    std::filesystem::create_symlink("disk/VornTelSrv.INI", server.settingsPath());
    // The shell passes the close request on and keeps what the file holds at the end.
    server.setLauncher(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "cd \"$1\" && mount -t tmpfs -o size=32k tmpfs disk && cp staged.INI disk/VornTelSrv.INI "
         "&& { head -c 1048576 /dev/zero >disk/fill 2>/dev/null; true; } || exit 90; "
         "\"$0\" & server=$!; trap 'kill -TERM $server' TERM; wait $server; status=$?; "
         "while kill -0 $server 2>/dev/null; do wait $server; status=$?; done; "
         "cp disk/VornTelSrv.INI after.INI; exit $status"});
    // The shell's $0 is the program, $1 the directory.
    server.start(false, {server.dir().string()});
    ASSERT_TRUE(testing_support::waitForEvent(server, std::regex("^listening ")))
        << server.standardError();
    server.signal(SIGTERM);
    ASSERT_TRUE(server.exited(10s));
    EXPECT_EQ(server.exitCode(), 4) << server.standardError();
    const auto events = testing_support::logEvents(server.standardError());
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "settings-not-saved path=\"" + server.settingsPath().string() +
                            "\" error=\"pwrite: No space left on device\""),
              events.end())
        << server.standardError();
    EXPECT_EQ(testing_support::readFile(server.dir() / "after.INI"), settings);
}

struct HostileCase {
    const char* Name;
    std::function<void(const std::filesystem::path&)> Make;
    mode_t Type;  // what stands there, before and after
};

class HostileSettingsFile : public testing::TestWithParam<HostileCase> {};

// Neither a FIFO nor a link to a device is opened for reading or written: the
// start goes on with the defaults, comes as far as its bind on port 23, and says
// why the file is left as it is. Port 23 is held here where it can be, so that
// the start usually ends there by itself; a test elsewhere may hold or free it.
TEST_P(HostileSettingsFile, NeitherHoldsTheStartNorIsRewritten) {
    const testing_support::LowPortLock lock;
    ServerProcess server(VORNTELSRV);
    GetParam().Make(server.settingsPath());
    platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(23);
    const int one = 1;
    ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ASSERT_EQ(::listen(holder.get(), 1), 0);
    }
    server.start();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool listening = false;
    while (!server.exited(20ms) && !listening) {
        listening = server.standardError().find("Z listening port=23 ") != std::string::npos;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the start never came to its bind\n"
            << server.standardError();
    }
    if (listening) {
        server.signal(SIGTERM);
        ASSERT_TRUE(server.exited(10s));
    }
    const std::string log = server.standardError();
    const std::string path = server.settingsPath().string();
    EXPECT_NE(log.find("Z settings-file path=\"" + path + "\" state=not-regular\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Z settings-not-saved path=\"" + path +
                       "\" error=\"not read at start (not-regular), left as it is\"\n"),
              std::string::npos)
        << log;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, GetParam().Type);
}

INSTANTIATE_TEST_SUITE_P(Settings, HostileSettingsFile,
                         testing::Values(HostileCase{"Fifo",
                                                     [](const std::filesystem::path& path) {
                                                         ::mkfifo(path.c_str(), 0600);
                                                     },
                                                     S_IFIFO},
                                         HostileCase{"LinkToDevZero",
                                                     [](const std::filesystem::path& path) {
                                                         ::symlink("/dev/zero", path.c_str());
                                                     },
                                                     S_IFLNK}),
                         [](const auto& info) { return std::string(info.param.Name); });

class CloseRequest : public testing::TestWithParam<int> {};

// Callers online do not hold up a close: every BBS is ended, every stream
// ends, and the settings are saved. The log says why it stopped, who was
// online and what it killed.
TEST_P(CloseRequest, EndsEveryCallerQuicklyAndSavesTheSettings) {
    ServerProcess server(VORNTELSRV);
    const auto port = testing_support::freePort();
    server.writeSettings(
        ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay(" hold")));
    ASSERT_TRUE(server.startListening(port)) << server.standardError();
    std::vector<platform::UniqueFd> callers;
    for (int node = 1; node <= 3; ++node) {
        callers.push_back(testing_support::connectCaller(port));
        testing_support::sendAll(callers.back().get(), "\r\n");
        ASSERT_EQ(testing_support::readExactly(callers.back().get(), Greeting.size() + 7 + 7),
                  Greeting + "BBS " + std::to_string(node) + "\r\ngot[]\r\n");
    }
    ASSERT_EQ(processesWorkingIn(server.dir()), 3);
    const auto asked = std::chrono::steady_clock::now();
    server.signal(GetParam());
    for (auto& caller : callers) {
        EXPECT_TRUE(testing_support::streamEnds(caller.get(), 5000));
    }
    ASSERT_TRUE(server.exited(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_EQ(processesWorkingIn(server.dir()), 0);
    EXPECT_EQ(server.settings(),
              ServerProcess::settingsText(port, 3, 2, server.dir().string(), relay(" hold")));

    const auto events = testing_support::logEvents(server.standardError());
    const std::string reason = std::string("SIG") + sigabbrev_np(GetParam());
    const auto stop =
        std::find(events.begin(), events.end(), "stop reason=" + reason + " online=3");
    ASSERT_NE(stop, events.end()) << server.standardError();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(
        std::regex_match(events.back(), std::regex(R"(stopped seconds=\d+\.\d{3} killed=3)")))
        << events.back();
    const std::regex killed(R"(bbs-end node=[123] pid=\d+ signal=SIGKILL seconds=\d+\.\d{3})");
    EXPECT_EQ(
        std::count_if(stop, events.end(),
                      [&](const std::string& event) { return std::regex_match(event, killed); }),
        3)
        << server.standardError();
}

INSTANTIATE_TEST_SUITE_P(Signals, CloseRequest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
