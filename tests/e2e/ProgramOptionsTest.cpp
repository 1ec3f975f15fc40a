// The built program's options, run as a sysop runs them: --check on a good
// settings file and on each kind of bad one, --help, --version and options it
// does not know. None of them starts Qt or writes the settings file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "e2e/ServerProcess.h"

using testing_support::ServerProcess;

namespace {

// Runs the built program with its options and compares exit status, both output streams and the
// settings file afterwards. For the --check table, a case's Make prepares the directory and
// settings through TSetup, the file's state is recorded, the program runs, and the expected line
// beginnings are sought in the split output once {dir} and {port} are filled in. That order
// matters, since the record must include what Make wrote. A second table covers the remaining
// options, and separate tests cover a long PATH and a settings file named by option.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// rfind with position 0 tries the start of the line and nothing further, so text in the middle
// does not count. The trailing space callers put in "problem " keeps it a whole word.
int CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    int count = 0;
    for (const std::string& line : lines) {
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return count;
}

bool HasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return CountStartingWith(lines, prefix) > 0;
}

// A socket that listens on a port of the system's choice, as a running server would.
class PortHolder {
public:
    // The order of calls matters: bind assigns the port, listen makes it busy for others, and
    // getsockname then reads back the number the system chose.
    PortHolder() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroed, so the address is all of IPv4 and the port is 0, which asks the system for a
        // free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket_.get(), 1);
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    // Holds the port for as long as the object lives, so a PortHolder has to outlast the run that
    // is meant to find the port busy.
    platform::UniqueFd socket_;
    std::uint16_t port_ = 0;
};

// What the server's directory and settings file hold for one case.
struct TSetup {
    // A reference: the ServerProcess has to outlive the setup, as it does where both are locals of
    // the test.
    ServerProcess& Server;
    std::uint16_t Port;

    std::string Dir() const { return Server.dir().string(); }
    // A settings file that a start would serve callers with, but for what the case changes.
    std::string Good(const std::string& workingdir, const std::string& commandline) const {
        // The 3 and 2 come back in the output as maxconn used=3 and visibility used=2, which the
        // Good case expects.
        return ServerProcess::settingsText(Port, 3, 2, workingdir, commandline);
    }
    // The server's own directory is the working directory, and the relay program takes the node
    // and handle as arguments; --check fills %N with 1 when it shows a command.
    std::string Good() const { return Good(Dir(), std::string(RELAY_BBS) + " %N %H"); }
};

struct CheckCase {
    // More than a label: it becomes the test's name, so it must be unique and made of letters,
    // digits or underscores, and ProbesPort23 and the PortInUse choice compare it. Renaming a case
    // without changing those comparisons changes how it runs.
    const char* Name;
    // Called before --check runs, and free to write settings, create other files or do nothing, as
    // MissingFile does.
    std::function<void(const TSetup&)> Make;
    // 0 when a start would succeed, 1 when there is a problem to report, 3 when the settings are
    // good but the port is in use.
    int Status;
    // Lines that must stand in the output, as their beginnings; {dir} is the
    // server's directory, {port} the port of the case.
    std::vector<std::string> Expected;
    int Problems;  // -1: not counted (the defaults' port 23 depends on the machine)
};

// The cases whose settings leave port 23, the default, to be probed.
bool ProbesPort23(const CheckCase& c) {
    // Matched by name, so a new case that leaves the port at its default must be added here to
    // take the lock as well.
    const std::string name = c.Name;
    return name == "MissingFile" || name == "NoConfigSection" || name == "Fifo";
}

// Replaces each placeholder wherever it stands: with port 40123, "port port={port} state=free"
// becomes "port port=40123 state=free". The search restarts from the beginning after each
// replacement, so a value must not contain its own placeholder, or the loop would not end.
std::string Filled(std::string text, const TSetup& setup) {
    // The first pair spells out its type, which lets the second be written as plain braces. {dir}
    // is filled before {port}.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", setup.Dir()},
                                     {"{port}", std::to_string(setup.Port)}}) {
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// The table runs as Settings/CheckOption. The plain TEST further down uses the same suite name
// without this fixture, so a test filter has to allow for both forms.
class CheckOption : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckOption, SaysWhatAStartWouldUseAndEveryProblem) {
    // Optional so that the lock is taken just for cases that probe port 23. Declared first, it is
    // released last, after the server object is gone.
    std::optional<testing_support::LowPortLock> lock;
    if (ProbesPort23(GetParam())) {
        lock.emplace();
    }
    ServerProcess server(VORNTELSRV);
    PortHolder held;  // only the PortInUse case names its port
    // The other cases get a port that is free at this moment, so that a "state=in-use" line can
    // come from the held socket alone.
    const TSetup setup{server, std::string(GetParam().Name) == "PortInUse"
                                   ? held.port()
                                   : testing_support::freePort()};
    GetParam().Make(setup);
    // lstat looks at the path itself without opening it, which works for a regular file, a FIFO
    // and a missing file alike.
    struct stat before {};
    const bool existed = ::lstat(server.settingsPath().c_str(), &before) == 0;
    // The content is read for regular files alone: opening the Fifo case's file for reading would
    // wait for a writer that does not come.
    const std::string content = existed && S_ISREG(before.st_mode) ? server.settings() : "";

    const std::optional<int> status = server.run({"--check"});
    // Stops the test here when the program did not end, since the next lines dereference the
    // status.
    ASSERT_TRUE(status.has_value()) << "--check did not end";
    const std::vector<std::string> lines = Lines(server.standardOutput());
    EXPECT_EQ(*status, GetParam().Status) << server.standardOutput();
    // Lines beyond the expected ones are allowed at this step; an unexpected problem line is
    // caught by the count below.
    for (const std::string& expected : GetParam().Expected) {
        EXPECT_TRUE(HasLineStartingWith(lines, Filled(expected, setup)))
            << "no line " << Filled(expected, setup) << " in\n"
            << server.standardOutput();
    }
    if (GetParam().Problems >= 0) {
        EXPECT_EQ(CountStartingWith(lines, "problem "), GetParam().Problems)
            << server.standardOutput();
    }
    // Exactly one verdict line, whatever the outcome, so that a script can rely on finding it.
    EXPECT_EQ(CountStartingWith(lines, "check result="), 1);
    // Qt never started: it would have warned about the missing display.
    EXPECT_EQ(server.standardError(), "");
    // The file is as it was, or still missing.
    struct stat after {};
    // Compared in both directions: a file that was missing must not have been created, and one
    // that existed must not have been removed.
    EXPECT_EQ(::lstat(server.settingsPath().c_str(), &after) == 0, existed);
    if (existed) {
        // The mode includes the file type, so a FIFO replaced by a regular file would show here.
        // The times below, down to the nanosecond, reveal a rewrite with identical bytes that
        // comparing the content would miss.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(server.settings(), content);
        }
    }
}

// Expected lines are beginnings, so many stop early, before text that depends on the machine.
// Where a setting is bad, the rows expect both the value used instead and a problem line with the
// file's own text and the reason.
INSTANTIATE_TEST_SUITE_P(
    Settings, CheckOption,
    testing::Values(
        CheckCase{
            "Good",
            [](const TSetup& s) { s.Server.writeSettings(s.Good()); },
            0,
            {"settings-file path=\"{dir}/VornTelSrv.INI\" state=read",
             "value section=config key=port used={port}", "value section=config key=maxconn used=3",
             "value section=config key=visibility used=2 choice=Hidden",
             "value section=config key=workingdir used=\"{dir}\"",
             "program word=\"" RELAY_BBS "\" path=\"" RELAY_BBS "\" node=1 handle=5",
             "working-dir path=\"{dir}\" state=usable", "port port={port} state=free",
             "value section=log key=level used=all", "check result=ok"},
            0},
        CheckCase{"MissingFile",
                  [](const TSetup&) {},
                  1,
                  {"problem settings-file path=\"{dir}/VornTelSrv.INI\" state=missing",
                   "value section=config key=port used=23",
                   "problem command-line-empty note=\"every caller will be greeted and let go\"",
                   "check result=failed"},
                  -1},
        CheckCase{"NoConfigSection",
                  [](const TSetup& s) { s.Server.writeSettings("[other]\r\nport=2323\r\n"); },
                  1,
                  {"problem settings-file path=\"{dir}/VornTelSrv.INI\" state=no-config-section",
                   "problem command-line-empty"},
                  -1},
        CheckCase{"Fifo",
                  [](const TSetup& s) { ::mkfifo(s.Server.settingsPath().c_str(), 0600); },
                  1,
                  {"problem settings-file path=\"{dir}/VornTelSrv.INI\" state=not-regular",
                   "problem command-line-empty"},
                  -1},
        CheckCase{"ClampedPort",
                  [](const TSetup& s) {
                      std::string text = s.Good();
                      // Adding 5 steps over "port=", and the length of the old number decides how
                      // much is replaced: a port of 8080 gives up 4 characters for the 5 of
                      // "99999". The value is then brought down to 65535, the highest port number.
                      text.replace(text.find("port=") + 5, std::to_string(s.Port).size(), "99999");
                      s.Server.writeSettings(text);
                  },
                  1,
                  {"value section=config key=port used=65535",
                   "problem setting section=config key=port file=\"99999\" used=65535 "
                   "reason=clamped",
                   "check result=failed problems=1"},
                  -1},
        CheckCase{"EmptyCommandLine",
                  [](const TSetup& s) { s.Server.writeSettings(s.Good(s.Dir(), "  ")); },
                  1,
                  {"problem command-line-empty note=\"every caller will be greeted and let go\""},
                  1},
        CheckCase{"BadQuotes",
                  [](const TSetup& s) { s.Server.writeSettings(s.Good(s.Dir(), "door 'x %N")); },
                  1,
                  {"problem program reason=bad-quotes command=\"door 'x 1\""},
                  1},
        CheckCase{"ProgramNotFound",
                  [](const TSetup& s) {
                      // A bare name, so it is searched for. The expected line stops after
                      // "{dir}:", which proves that the server's directory comes first without
                      // depending on the PATH of the machine.
                      s.Server.writeSettings(s.Good(s.Dir(), "no-such-bbs-program %N %H"));
                  },
                  1,
                  {"problem program reason=not-found word=\"no-such-bbs-program\" "
                   "looked-in=\"{dir}:"},
                  1},
        CheckCase{"NulByteInCommandLine",
                  [](const TSetup& s) {
                      // The NUL is appended as a char, because a literal with a NUL inside would
                      // end there when turned into a string. The whole value is refused, not cut
                      // at the NUL, and the single counted problem shows that it is not reported
                      // as an empty command line too.
                      s.Server.writeSettings(
                          s.Good(s.Dir(), std::string(RELAY_BBS) + '\0' + "x %N %H"));
                  },
                  1,
                  {"value section=config key=commandline used=\"" RELAY_BBS "\\x00x %N %H\"",
                   "problem setting section=config key=commandline file=\"" RELAY_BBS
                   "\\x00x %N %H\" used=none reason=bad-value note=",
                   "check result=failed problems=1"},
                  1},
        CheckCase{"NulByteInWorkingDir",
                  [](const TSetup& s) {
                      // Refused as a setting before it counts as a directory: the one problem is
                      // the bad value, with no working-dir problem beside it. Cut at the NUL, the
                      // path would have named the existing directory and passed.
                      s.Server.writeSettings(
                          s.Good(s.Dir() + '\0' + "x", std::string(RELAY_BBS) + " %N %H"));
                  },
                  1,
                  {"problem setting section=config key=workingdir file=\"{dir}\\x00x\" used=none "
                   "reason=bad-value note=",
                   "check result=failed problems=1"},
                  1},
        CheckCase{"NotExecutable",
                  [](const TSetup& s) {
                      // The temporary stream closes at the end of the statement, so the script is
                      // complete before the run. A file created this way has no execute
                      // permission, which is the whole point of the case; its first line alone
                      // would not make it runnable.
                      std::ofstream(s.Server.dir() / "door") << "#!/bin/sh\n";
                      s.Server.writeSettings(s.Good(s.Dir(), "door %N %H"));
                  },
                  1,
                  {"problem program reason=not-executable word=\"door\" path=\"{dir}/door\""},
                  1},
        CheckCase{"WorkingDirMissing",
                  [](const TSetup& s) {
                      // Nothing creates "gone", so the error text is the system's own for a
                      // missing path.
                      s.Server.writeSettings(
                          s.Good(s.Dir() + "/gone", std::string(RELAY_BBS) + " %N %H"));
                  },
                  1,
                  {"problem working-dir path=\"{dir}/gone\" error=\"No such file or directory\""},
                  1},
        CheckCase{"WorkingDirIsAFile",
                  [](const TSetup& s) {
                      // The settings file doubles as the path that exists but is no directory, so
                      // the case needs no further file.
                      s.Server.writeSettings(s.Good(s.Server.settingsPath().string(),
                                                    std::string(RELAY_BBS) + " %N %H"));
                  },
                  1,
                  {"problem working-dir path=\"{dir}/VornTelSrv.INI\" error=\"Not a directory\""},
                  1},
        CheckCase{
            "BadLogLevel",
            [](const TSetup& s) { s.Server.writeSettings(s.Good() + "[log]\r\nlevel=loud\r\n"); },
            1,
            {"value section=log key=level used=all",
             "problem setting section=log key=level file=\"loud\" used=all reason=bad-value"},
            1},
        CheckCase{"Latin1WorkingDir",
                  [](const TSetup& s) {
                      // A lone E9 byte is é in Latin-1 but not valid UTF-8. The directory must be
                      // found by its raw bytes, while the output shows the byte as the four
                      // characters \xe9, hence the doubled backslash in the expected line.
                      std::filesystem::create_directory(s.Server.dir() / "caf\xE9");
                      s.Server.writeSettings(
                          s.Good(s.Dir() + "/caf\xE9", std::string(RELAY_BBS) + " %N %H"));
                  },
                  0,
                  {"working-dir path=\"{dir}/caf\\xe9\" state=usable"},
                  0},
        CheckCase{"PortInUse",
                  [](const TSetup& s) { s.Server.writeSettings(s.Good()); },
                  3,
                  {"port port={port} state=in-use error=\"Address already in use\"",
                   "check result=port-in-use"},
                  0},
        CheckCase{
            "WebOff",
            [](const TSetup& s) { s.Server.writeSettings(s.Good()); },
            0,
            {"value section=web key=port used=0", "value section=web key=trustedproxies used=none",
             "value section=web key=origins used=no-check"},
            0},
        CheckCase{"WebPort",
                  [](const TSetup& s) {
                      s.Server.writeSettings(s.Good() + "[web]\r\nport=" +
                                             std::to_string(testing_support::freePort()) +
                                             "\r\ntrustedproxies=127.0.0.1 10.8.0.0/16\r\n"
                                             "origins=https://bbs.example.org\r\n");
                  },
                  0,
                  {"value section=web key=trustedproxies used=127.0.0.1/32,10.8.0.0/16",
                   "value section=web key=origins used=\"https://bbs.example.org\"",
                   "port section=web port=", "check result=ok"},
                  0},
        CheckCase{"WebProblems",
                  [](const TSetup& s) {
                      // Three separate mistakes, each with its own problem line: a port that is no
                      // number, a network whose address has bits set past its 8-bit prefix, and an
                      // origin without a scheme. The port falls back to 0, the value that the
                      // WebOff case shows when there is no web section.
                      s.Server.writeSettings(s.Good() +
                                             "[web]\r\nport=web\r\ntrustedproxies=10.0.0.1/8\r\n"
                                             "origins=bbs.example.org\r\n");
                  },
                  1,
                  {"problem setting section=web key=port file=\"web\" used=0 reason=not-a-number "
                   "note=\"the default\"",
                   "problem setting section=web key=trustedproxies file=\"10.0.0.1/8\" "
                   "used=left-out reason=bad-value",
                   "problem setting section=web key=origins file=\"bbs.example.org\" "
                   "used=left-out reason=bad-value",
                   "check result=failed problems=3"},
                  3},
        CheckCase{"WebPortIsTheTelnetPort",
                  [](const TSetup& s) {
                      // Both listeners are given one number. The clash lies in the settings
                      // themselves, so the status is 1 and not the 3 for a port that somebody else
                      // holds.
                      s.Server.writeSettings(s.Good() + "[web]\r\nport=" + std::to_string(s.Port) +
                                             "\r\n");
                  },
                  1,
                  {"problem port section=web port={port} state=taken-by-config"},
                  1}),
    [](const auto& info) { return std::string(info.param.Name); });

// A PATH longer than a log line holds, with directories named twice: the
// problem line is cut, and the lines after it name every directory once.
TEST(CheckOption, ShowsEveryDirectoryOfAMistypedProgramsSearchOnce) {
    ServerProcess server(VORNTELSRV);
    std::vector<std::string> directories;
    for (int i = 0; i < 8; ++i) {
        directories.push_back(
            (server.dir() / ("a-long-directory-name-on-the-path-" + std::to_string(i))).string());
        // The directories are really created, so the search passes through existing places that
        // lack the program.
        std::filesystem::create_directory(directories.back());
    }
    std::string path;
    for (const std::string& directory : directories) {
        path += directory + ":";
    }
    // Three repeats: one spelled with a trailing slash, one exact, and the server's own directory,
    // which is searched before PATH anyway. None of them may add a line to the output.
    path += directories[2] + "/:" + directories[5] + ":" + server.dir().string();
    // Has to come before the run, because the child process takes its PATH from this environment.
    ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
    server.writeSettings(ServerProcess::settingsText(testing_support::freePort(), 3, 2, "",
                                                     "no-such-bbs-program %N %H"));
    // Compared as an optional, so a run that did not end fails here as well as one with another
    // status.
    ASSERT_EQ(server.run({"--check"}), std::optional<int>(1));
    const std::vector<std::string> lines = Lines(server.standardOutput());
    EXPECT_EQ(CountStartingWith(lines, "problem program reason=not-found "), 1)
        << server.standardOutput();
    // Our own directory first, then PATH in its order.
    std::vector<std::string> expected = {server.dir().string()};
    expected.insert(expected.end(), directories.begin(), directories.end());
    std::vector<std::string> shown;
    for (const std::string& line : lines) {
        if (line.rfind("looked-in path=\"", 0) == 0) {
            // The opening text looked-in path=" is 16 characters long, and the closing quote makes
            // 17 to drop: the 19 characters of looked-in path="/a" leave 2, which is /a.
            shown.push_back(line.substr(16, line.size() - 17));
        }
    }
    // Comparing whole vectors checks order and number together: nine entries, the server's
    // directory and the eight created ones.
    EXPECT_EQ(shown, expected) << server.standardOutput();
}

struct OptionCase {
    const char* Name;
    std::vector<std::string> Arguments;
    // 2 stands for a command line the program rejects; 0 and 1 keep the meaning they have for
    // --check.
    int Status;
    std::string Output;  // the beginning of standard output
    std::string Error;   // the beginning of standard error
};

class ProgramOption : public testing::TestWithParam<OptionCase> {};

// Each case gets a small settings file first, so that the test can also show that the option left
// it alone.
TEST_P(ProgramOption, AnswersWithoutStartingTheServer) {
    ServerProcess server(VORNTELSRV);
    server.writeSettings("[config]\r\nport=0\r\n");
    const std::optional<int> status = server.run(GetParam().Arguments);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, GetParam().Status);
    // substr from 0 accepts output shorter than the expected beginning, so a short answer fails
    // the comparison instead of throwing.
    EXPECT_EQ(server.standardOutput().substr(0, GetParam().Output.size()), GetParam().Output);
    EXPECT_EQ(server.standardError().substr(0, GetParam().Error.size()), GetParam().Error);
    // An empty beginning matches any text, so the comparison above proves nothing in that case; an
    // empty Error is therefore taken to mean that the stream must be silent. Output is treated
    // likewise below.
    if (GetParam().Error.empty()) {
        EXPECT_EQ(server.standardError(), "");
    }
    if (GetParam().Output.empty()) {
        EXPECT_EQ(server.standardOutput(), "");
    }
    EXPECT_EQ(server.settings(), "[config]\r\nport=0\r\n");
}

// The rows also fix which option wins. --help beats an earlier --check, while an unknown option
// beats a valid one: "--check -x" gives status 2 and no check output at all. In QtOptionsPassOn,
// "offscreen" is consumed as the value of -platform, so --check still runs; its status of 1 comes
// from the sparse settings file, not from the option.
INSTANTIATE_TEST_SUITE_P(
    Options, ProgramOption,
    testing::Values(
        OptionCase{"Help",
                   {"--help"},
                   0,
                   "Usage: VornTelSrv [--settings FILE] [--check | --help | --version]\n",
                   ""},
        OptionCase{"HelpNamesTheChosenSettingsFile",
                   {"--settings=/srv/boards/second.INI", "--help"},
                   0,
                   "Usage: VornTelSrv",
                   ""},
        OptionCase{"SettingsWithoutItsFile",
                   {"--settings"},
                   2,
                   "",
                   "VornTelSrv: option \"--settings\" needs a file\n"},
        OptionCase{"SettingsEmpty",
                   {"--settings=", "--check"},
                   2,
                   "",
                   "VornTelSrv: option \"--settings\" needs a file\n"},
        OptionCase{"SettingsTwice",
                   {"--settings", "a.INI", "--settings", "b.INI"},
                   2,
                   "",
                   "VornTelSrv: option \"--settings\" given twice\n"},
        OptionCase{"UserWithoutItsName",
                   {"--user"},
                   2,
                   "",
                   "VornTelSrv: option \"--user\" needs a user name\n"},
        OptionCase{"HostKeyDirWithoutUser",
                   {"--host-key-dir", "/etc/vorntelsrv"},
                   2,
                   "",
                   "VornTelSrv: option \"--host-key-dir\" goes with \"--user\"\n"},
        OptionCase{"HostKeyDirRelative",
                   {"--user=nobody", "--host-key-dir=keys", "--check"},
                   2,
                   "",
                   "VornTelSrv: option \"--host-key-dir\" needs an absolute directory\n"},
        OptionCase{"HelpWinsOverCheck", {"--check", "--help"}, 0, "Usage: VornTelSrv", ""},
        OptionCase{"Version", {"--version"}, 0, "VornTelSrv v2.00\n", ""},
        OptionCase{"UnknownOption",
                   {"--bogus"},
                   2,
                   "",
                   "VornTelSrv: unknown option \"--bogus\"\nTry \"VornTelSrv --help\""},
        OptionCase{
            "UnknownBesideCheck", {"--check", "-x"}, 2, "", "VornTelSrv: unknown option \"-x\"\n"},
        OptionCase{"Argument", {"VornTelSrv.INI"}, 2, "", "VornTelSrv: unexpected argument"},
        OptionCase{"QtOptionWithoutItsValue",
                   {"-platform"},
                   2,
                   "",
                   "VornTelSrv: option \"-platform\" needs a value\n"},
        OptionCase{"QtOptionsPassOn",
                   {"-platform", "offscreen", "--check"},
                   1,
                   "settings-file path=",
                   ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// --check and --help speak of the file --settings names; the one beside the program is untouched.
TEST(SettingsOption, CheckAndHelpUseTheNamedFile) {
    ServerProcess server(VORNTELSRV);
    // The two files carry different ports, 0 here and 4711 in the named one, so the value printed
    // tells which of them was read.
    server.writeSettings("[config]\r\nport=0\r\n");
    const auto board = server.dir() / "board.INI";
    testing_support::WriteBytes(board.string(), "[config]\r\nport=4711\r\n");
    // It is enough that the run ended: the named file has no command line, and its verdict is not
    // what this test is about.
    ASSERT_TRUE(server.run({"--check", "--settings", board.string()}).has_value());
    const std::string out = server.standardOutput();
    EXPECT_NE(out.find("settings-file path=\"" + board.string() + "\" state=read\n"),
              std::string::npos)
        << out;
    // The newline closes the number, so that a longer one such as 47110 would not match.
    EXPECT_NE(out.find("value section=config key=port used=4711\n"), std::string::npos) << out;
    // A second server directory, with no settings file written to it, and the joined "--settings="
    // form in place of the two-word form used above, so both spellings are covered.
    ServerProcess help(VORNTELSRV);
    ASSERT_EQ(help.run({"--settings=" + board.string(), "--help"}), 0);
    EXPECT_NE(help.standardOutput().find("Settings file: " + board.string() + "\n"),
              std::string::npos)
        << help.standardOutput();
    // Both files must still hold their first bytes: the default one was passed over, and the named
    // one was read but not written.
    EXPECT_EQ(server.settings(), "[config]\r\nport=0\r\n");
    EXPECT_EQ(testing_support::readFile(board), "[config]\r\nport=4711\r\n");
}

}  // namespace
