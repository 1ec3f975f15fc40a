/*
 * Checks the door code at two levels: terminal types, CP437 conversion and option parsing are
 * called directly, while the bridge program named by VORN_DOOR runs as a child on one end of a
 * loopback socket pair. On the other end the test plays the caller: it waits for the opening
 * bytes, sends Telnet answers and typing, then reads the output and the exit status. Small shell
 * scripts take the place of the program behind the bridge. Received bytes gather in one buffer per
 * call, so later checks see earlier output too.
 */
#include "Callers.h"
#include "ChildChecks.h"
#include "LoopbackPair.h"
#include "TelnetClientBytes.h"
#include "door/Cp437.h"
#include "door/DoorOptions.h"
#include "door/TerminalType.h"
#include "platform/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef VORN_DOOR
#error "VORN_DOOR must name the built vorn-door program"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace testing_support;

// ---------------------------------------------------------------------------
// The terminal type, against a terminfo directory of the test's own.

struct TerminalCase {
    const char* name;
    // Empty for a client that named no type, which differs from one naming an unknown type.
    std::optional<std::string> client;
    std::string term;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the struct's raw bytes.
void PrintTo(const TerminalCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalTypes : public testing::TestWithParam<TerminalCase> {};

// The files hold a mere word, not compiled terminfo, so the lookup has to go by their names.
// Entries lie under their first letter or under its hex code: 'v' is 0x76, hence 76/vt220.
TEST_P(TerminalTypes, BecomeAnEntryOnThisMachine) {
    testing_support::TempDir dir;
    for (const char* entry : {"a/ansi", "x/xterm", "x/xterm-256color", "v/vt100", "76/vt220"}) {
        fs::create_directories(fs::path(dir.path()) / fs::path(entry).parent_path());
        std::ofstream(fs::path(dir.path()) / entry) << "entry";
    }
    fs::create_directories(fs::path(dir.path()) / ".." / "p");
    EXPECT_EQ(door::terminalFor(GetParam().client, {dir.path()}), GetParam().term);
}

// The whole name goes before its family: xterm-256color stays as it is although xterm exists too,
// while xterm-kitty has no entry and falls back to xterm. vt100 is the answer where nothing fits,
// and also for names with a leading dot or a path in them.
INSTANTIATE_TEST_SUITE_P(
    Door, TerminalTypes,
    testing::Values(TerminalCase{"NoneNamed", std::nullopt, "vt100"},
                    TerminalCase{"BbsAnsi", "ANSI", "ansi"},
                    TerminalCase{"SyncTermToAnsi", "SyncTERM", "ansi"},
                    TerminalCase{"UpperCaseXterm", "XTERM", "xterm"},
                    TerminalCase{"AsItIs", "xterm-256color", "xterm-256color"},
                    TerminalCase{"EntryInAHexDirectory", "VT220", "vt220"},
                    TerminalCase{"FamilyOfAnUnknownOne", "xterm-kitty", "xterm"},
                    TerminalCase{"Unknown", "FOOTERM", "vt100"},
                    TerminalCase{"NoPathOutOfTheDirectory", "../a/ansi", "vt100"},
                    TerminalCase{"NoHiddenName", ".ansi", "vt100"}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// CP437 both ways.

TEST(Cp437, BoxDrawingAndLettersBecomeTheirBytesHoweverSplit) {
    // Characters of three, two and four bytes. CP437 has no emoji, so its four bytes become a
    // single '?', not four.
    const std::string utf8 =
        "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90 caf\xc3\xa9 \xe2\x96\x88 \xf0\x9f\x98\x80!";
    const std::string cp437 =
        bytes({0xda, 0xc4, 0xbf}) + " caf" + bytes({0x82}) + " " + bytes({0xdb}) + " ?!";
    // Tries each split of the 25 bytes, both ends included. A cut after byte 1 leaves only 0xe2 in
    // the first call, so the converter has to hold an unfinished character until the next one. A
    // new converter each time keeps state from leaking between splits.
    for (std::size_t cut = 0; cut <= utf8.size(); ++cut) {
        door::Utf8ToCp437 converter;
        std::string out;
        converter.convert(utf8.substr(0, cut), out);
        converter.convert(utf8.substr(cut), out);
        EXPECT_EQ(out, cp437) << "split after " << cut;
    }
}

// 0xda and 0xc3 each open a two-byte sequence, but a letter follows where a continuation byte
// belongs; 0xff occurs nowhere in UTF-8. Output that is CP437 already therefore survives the
// conversion.
TEST(Cp437, BytesThatAreNoUtf8PassUnchanged) {
    door::Utf8ToCp437 converter;
    std::string out;
    converter.convert(bytes({0xda, 'a', 0xc3, 'b', 0xff}), out);
    EXPECT_EQ(out, bytes({0xda, 'a', 0xc3, 'b', 0xff}));
}

// One byte may grow to two or three: 0x82 is é (c3 a9), 0xc4 is a horizontal line (e2 94 80) and
// 0xff is the no-break space (c2 a0).
TEST(Cp437, TypingBecomesUtf8) {
    EXPECT_EQ(door::cp437ToUtf8(bytes({'x', 0x82, 0xc4, 0xff})), "x\xc3\xa9\xe2\x94\x80\xc2\xa0");
}

// ---------------------------------------------------------------------------
// The program, started as the node server starts a BBS, with a caller of ours.

// One call: the bridge on the server's end of a loopback pair, a program of
// the test's choosing, and the caller's end.
class Call {
public:
    // Builds a command line such as: vorn-door --cp437 7 -- /bin/sh -c script. The bridge's
    // options come before the socket number, and everything after "--" is the program to run.
    Call(const std::vector<std::string>& doorOptions, const std::string& shellScript,
         const std::string& shell = "/bin/sh")
        : pair_(testing_support::LoopbackPair::open()) {
        ::fcntl(pair_.server.get(), F_SETFL, O_NONBLOCK);  // as the server hands it over
        platform::SpawnRequest request;
        request.program = VORN_DOOR;
        request.arguments = {VORN_DOOR};
        request.arguments.insert(request.arguments.end(), doorOptions.begin(), doorOptions.end());
        for (const std::string& word : {std::to_string(pair_.server.get()), std::string("--"),
                                        shell, std::string("-c"), shellScript}) {
            request.arguments.push_back(word);
        }
        // The bridge knows its socket only by the number in its arguments, so that descriptor has
        // to stay open in the child under the same number.
        request.inherited = {pair_.server.get()};
        door_.emplace(platform::ChildProcess::spawn(request));
        // Drops this process's copy of the server end. While it stayed open, the caller's side
        // would not see the end of the stream when the bridge exits, and rest() would wait in
        // vain.
        pair_.server.reset();
    }

    int caller() const { return pair_.caller.get(); }
    void send(const std::string& text) { testing_support::sendAll(caller(), text); }
    // Returns everything received since the call began, not just the new part. The wait itself
    // looks at newly read bytes, so text that an earlier read already took is not found again.
    std::string readUntil(const std::string& text) {
        received_ += testing_support::readUntil(caller(), text, 20000);
        return received_;
    }
    // Everything up to the end of the stream.
    std::string rest() {
        received_ += testing_support::readUntilEnd(caller(), 20000);
        return received_;
    }
    // Closes the caller's socket, after which nothing can be sent or read on this call.
    void hangUp() { pair_.caller.reset(); }

    // The bridge's exit status once it has ended by itself.
    std::optional<platform::ChildExit> exit(std::chrono::seconds within = 20s) {
        // Polls in steps of 100 ms and gives up with an empty result at the deadline, so a bridge
        // that hangs fails its test instead of stopping the whole run.
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!door_->waitForEnd(100ms)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
        }
        // Reached only once the bridge has ended, so the status read next is its own and not the
        // mark of a kill.
        door_->terminate();
        return door_->exitStatus();
    }
    pid_t pid() const { return door_->pid(); }

private:
    testing_support::LoopbackPair pair_;
    std::optional<platform::ChildProcess> door_;
    std::string received_;
};

// Reports the terminal as the program finds it. stty size prints rows before columns. The space
// after echo in the pattern keeps echoe and echok out, and a leading minus, meaning echo is off,
// is kept. Status 3 is unlikely to come from anything else, so it shows that the program's own
// status gets through.
const std::string kReport =
    "printf 'TERM=%s LC_ALL=%s\\n' \"$TERM\" \"$LC_ALL\"; stty size; "
    "stty -a | grep -o -- '-*echo ' | head -1; exit 3";

struct ClientCase {
    const char* name;
    std::string answers;  // sent once the opening has come
    std::vector<std::string> options;
    std::vector<std::string> seen;  // by the program: TERM, size, echo
};

void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

class DoorClients : public testing::TestWithParam<ClientCase> {};

// The program starts only once the client has said what it is, and finds the
// client's terminal type, window size and echo in its terminal.
TEST_P(DoorClients, TheProgramSeesTheCallersTerminal) {
    const ClientCase& c = GetParam();
    Call call(c.options, kReport);
    // Only the start is compared, as more bytes may have arrived in the same read.
    EXPECT_EQ(call.readUntil(kBridgeOpening).substr(0, kBridgeOpening.size()), kBridgeOpening);
    call.send(c.answers);
    // Waiting for the exit before reading the rest works because the report is short enough for
    // the socket's buffers to hold.
    const auto status = call.exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_FALSE(status->signalled);
    EXPECT_EQ(status->value, 3) << "the program's own status";
    const std::string seen = call.rest();
    for (const std::string& text : c.seen) {
        EXPECT_NE(seen.find(text), std::string::npos) << text << " in\n" << seen;
    }
}

// naws takes columns then rows, so naws(100, 40) shows up as "40 100". A client that stays silent
// and one that refuses everything get the same terminal: vt100, 24 rows by 80 columns, echo off.
// With echo on, the expected text begins at the line break, since a bare "echo " would also match
// "-echo ". Of these cases only the one with --cp437 expects LC_ALL to be set.
INSTANTIATE_TEST_SUITE_P(
    Door, DoorClients,
    testing::Values(
        ClientCase{"SpeaksNoTelnet", "", {}, {"TERM=vt100 LC_ALL=\r\n", "24 80\r\n", "-echo "}},
        ClientCase{"AnswersEverything",
                   kAllAccepted + naws(100, 40) + kMarkYes + terminalIs("XTERM"),
                   {},
                   {"TERM=xterm ", "40 100\r\n", "\r\necho "}},
        ClientCase{"AskedAtConnect",
                   naws(120, 30) + kMarkNo + terminalIs("ANSI"),
                   {"--cp437"},
                   {"TERM=ansi LC_ALL=C.UTF-8\r\n", "30 120\r\n", "\r\necho "}},
        ClientCase{
            "RefusesEverything",
            bytes({255, 254, 1, 255, 254, 3, 255, 252, 3, 255, 252, 31, 255, 252, 24, 255, 252, 6}),
            {},
            {"TERM=vt100 ", "24 80\r\n", "-echo "}}),
    [](const testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

// A complete set of answers for the tests in which negotiation is not the point.
const std::string kTelnetClient = kAllAccepted + naws(80, 24) + kMarkYes + terminalIs("VT100");

struct InputCase {
    const char* name;
    std::string typed;
    std::string shown;  // what the program printed back, as the caller gets it
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class DoorInput : public testing::TestWithParam<InputCase> {};

// The script prints the line it read in brackets and as hex, so stray bytes show: "ab" gives 5b 61
// 62 5d 0a. Turning echo off keeps the typing out of the output; should some be echoed earlier,
// the search for the hex text still holds.
TEST_P(DoorInput, ReachesTheProgramAsATerminalsKeys) {
    Call call({}, "stty -echo; read -r line; printf '[%s]\\n' \"$line\" | od -An -tx1");
    call.readUntil(kBridgeOpening);
    call.send(kTelnetClient);
    call.send(GetParam().typed);
    const std::string seen = call.readUntil(GetParam().shown);
    EXPECT_NE(seen.find(GetParam().shown), std::string::npos) << seen;
}

// Enter may arrive as CR NUL or CR LF and has to end the line once, with nothing left over before
// the closing bracket. A doubled 255 is one data byte, ff. In the last case a two-byte command and
// a subnegotiation, running from 255 250 to 255 240, vanish from between a and b.
INSTANTIATE_TEST_SUITE_P(
    Door, DoorInput,
    testing::Values(InputCase{"CrNul", bytes({'a', 'b', 13, 0}), " 5b 61 62 5d 0a"},
                    InputCase{"CrLf", "ab\r\n", " 5b 61 62 5d 0a"},
                    InputCase{"IacIacIsByte255", bytes({'a', 255, 255, 13, 0}), " 5b 61 ff 5d 0a"},
                    InputCase{
                        "CommandsInTyping",
                        bytes({'a', 255, 241, 255, 250, 31, 0, 90, 0, 30, 255, 240, 'b', 13, 10}),
                        " 5b 61 62 5d 0a"}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// Several layers act on these bytes in turn. 0xff is not UTF-8, so conversion leaves it alone and
// Telnet doubles it; the lone CR gains a NUL; the three bytes of the line character become 0xc4;
// and the terminal turns the final newline into CR LF.
TEST(DoorProgram, OutputIsTelnetData) {
    Call call({"--cp437"}, "printf 'a\\377b\\rc\\342\\224\\200\\n'; exit 0");
    call.readUntil(kBridgeOpening);
    call.send(kTelnetClient);
    EXPECT_TRUE(call.exit());
    const std::string seen = call.rest();
    EXPECT_NE(seen.find(bytes({'a', 255, 255, 'b', 13, 0, 'c', 0xc4, 13, 10})), std::string::npos)
        << seen;
}

// A caller who stops reading holds up the program, and gets every byte later.
TEST(DoorProgram, ASlowCallerGetsAllOfALongOutput) {
    // Chosen to be more than the buffers between program and caller can hold, so that the program
    // really is held up.
    constexpr int kCount = 3'000'000;
    Call call({}, "head -c " + std::to_string(kCount) + " /dev/zero | tr '\\0' x; exit 0");
    call.readUntil(kBridgeOpening);
    call.send(kTelnetClient);
    // Not reading while the program's output fills every buffer on the way.
    std::this_thread::sleep_for(1s);
    // Here the reading comes before the wait for the exit: the bridge cannot finish while output
    // is still waiting for the caller, so the other order would run into the deadline.
    const std::string seen = call.rest();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 'x'), kCount);
    EXPECT_TRUE(call.exit());
}

// Every process of the program's session, by their session id.
std::vector<pid_t> sessionMembers(pid_t session) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The second field of stat is the program's name in parentheses, which may itself hold
        // spaces and parentheses, so the fields are counted from the last ')'. In "12 (a) b) S 1
        // 12 12" that leaves "S 1 12 12": state, parent, group and session.
        const auto close = text.rfind(')');
        // A process that ended after the directory was listed gives an empty text and is passed
        // over.
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0, group = 0, sid = 0;
        fields >> state >> parent >> group >> sid;
        // Zombies and dead processes no longer run; counting them would keep a finished session
        // looking alive until someone reaps them.
        if (sid == session && state != "Z" && state != "X") {
            members.push_back(std::stoi(name));
        }
    }
    return members;
}

struct HangUpCase {
    const char* name;
    std::string script;
    int signal;  // the one that ended the program
};

void PrintTo(const HangUpCase& c, std::ostream* os) {
    *os << c.name;
}

class DoorHangUp : public testing::TestWithParam<HangUpCase> {};

// The script prints its shell's process id, which is also the session id because the program leads
// its own session. Waiting for "ready" makes sure that any trap is in place before the caller
// hangs up.
TEST_P(DoorHangUp, EndsTheProgramsSession) {
    Call call({"--grace", "1"}, GetParam().script);
    call.readUntil(kBridgeOpening);
    call.send(kTelnetClient);
    const std::string seen = call.readUntil("ready\r\n");
    const auto at = seen.find("session=");
    ASSERT_NE(at, std::string::npos) << seen;
    // Skips the 8 characters of "session="; stoi stops at the space after the number.
    const pid_t session = std::stoi(seen.substr(at + 8));
    // Guards the last check: with a wrong session id the list would be empty from the start and
    // the test would prove nothing.
    ASSERT_FALSE(sessionMembers(session).empty());
    call.hangUp();
    const auto status = call.exit();
    ASSERT_TRUE(status) << "the bridge still runs";
    // A program ended by a signal is reported as 128 plus its number, as shells do: 129 for
    // SIGHUP, 137 for SIGKILL.
    EXPECT_EQ(status->value, 128 + GetParam().signal);
    // The session's other processes may take a moment longer than the bridge to disappear, hence
    // the wait.
    EXPECT_TRUE(testing_support::waitUntil([&] { return sessionMembers(session).empty(); }, 20s))
        << "left running";
}

// With exec, sleep replaces the shell and dies of SIGHUP at once. In the second case the ignored
// signal is inherited by each sleep, so only SIGKILL, after the one-second grace, ends them; two
// sleeps in a row mean that ending the first would not end the script.
INSTANTIATE_TEST_SUITE_P(
    Door, DoorHangUp,
    testing::Values(
        HangUpCase{"ProgramHearsSighup", "echo session=$$ ready; exec sleep 600", SIGHUP},
        HangUpCase{"ProgramIgnoresSighup",
                   "trap '' HUP; echo session=$$ ready; sleep 600; sleep 600", SIGKILL}),
    [](const testing::TestParamInfo<HangUpCase>& info) { return info.param.name; });

// The script is never run, as the shell named here does not exist. 127 is the status shells use
// for a command not found, and the caller gets a message as well.
TEST(DoorProgram, AProgramThatCannotStartIsSaidToTheCaller) {
    Call call({}, "exit 0", "/nonexistent/game");
    call.readUntil(kBridgeOpening);
    call.send(kTelnetClient);
    const auto status = call.exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value, 127);
    EXPECT_NE(call.rest().find("cannot be started"), std::string::npos);
}

// The caller sends nothing after its answers and the program prints nothing. rest() returns once
// the bridge closes the connection, so the message has to come before that end.
TEST(DoorProgram, AnIdleCallerIsLetGo) {
    Call call({"--idle", "1"}, "exec sleep 600");
    call.readUntil(kBridgeOpening);
    call.send(kTelnetClient);
    EXPECT_NE(call.rest().find("Idle too long"), std::string::npos);
    EXPECT_TRUE(call.exit());
}

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class DoorUsage : public testing::TestWithParam<UsageCase> {};

// Parsing happens in this process and no bridge is started; a refusal shows as the exception.
TEST_P(DoorUsage, IsRefusedWithStatusTwo) {
    EXPECT_THROW(door::parseDoorOptions(GetParam().arguments), door::UsageError);
}

// The arguments leave out the program's own name. Exactly one socket number and a program after
// "--" are required, the idle time has to be above zero, and a number has to fill its whole word:
// "5x" is refused although it begins with a digit.
INSTANTIATE_TEST_SUITE_P(
    Door, DoorUsage,
    testing::Values(UsageCase{"Nothing", {}}, UsageCase{"NoProgram", {"5", "--"}},
                    UsageCase{"NoSocket", {"--", "/bin/true"}},
                    UsageCase{"TwoSockets", {"5", "6", "--", "/bin/true"}},
                    UsageCase{"UnknownOption", {"--fast", "5", "--", "/bin/true"}},
                    UsageCase{"IdleNotANumber", {"--idle", "soon", "5", "--", "/bin/true"}},
                    UsageCase{"IdleZero", {"--idle", "0", "5", "--", "/bin/true"}},
                    UsageCase{"SocketGarbled", {"5x", "--", "/bin/true"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// Only the first "--" divides the bridge's words from the program's. The second one is passed on
// as an ordinary argument, and "-l" after it is not taken for an option of the bridge.
TEST(DoorOptions, TheProgramKeepsItsOwnOptions) {
    const auto options = door::parseDoorOptions({"--cp437", "7", "--", "/bin/ls", "--", "-l"});
    EXPECT_EQ(options.socket, 7);
    EXPECT_TRUE(options.cp437);
    EXPECT_EQ(options.command, (std::vector<std::string>{"/bin/ls", "--", "-l"}));
}

}  // namespace
