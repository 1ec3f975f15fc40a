/*
 * Tests the demo BBS in two layers. The line editor, the message wall and the list of online nodes
 * are first called directly, with files in a temporary directory. Then the built program is
 * spawned with one end of a loopback TCP call, while the test plays the caller on the other end
 * and watches the node's file, the wall and the exit status. Node ties such a call together, and
 * its tests wait for the menu before they type or look at files, since the node is listed by then.
 * Waits have a deadline, so a program that hangs fails a test instead of stopping the run.
 */
#include "TestSupport.h"
#include "examples/demo-bbs/LineEditor.h"
#include "examples/demo-bbs/MessageWall.h"
#include "examples/demo-bbs/WhoIsOnline.h"
#include "platform/Deadline.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef DEMO_BBS_PATH
#error "DEMO_BBS_PATH must name the built demo-bbs program"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

namespace {

// An upper bound and not a delay: a wait returns soon after the awaited thing happens, so a
// generous value costs time only when a test fails.
constexpr auto kPatience = 10s;  // for things that take milliseconds

// Takes ints because byte values above 127 don't fit a signed char in braces. Appending one at a
// time also keeps zero bytes, at which a string made from a plain literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

// Telnet commands start with IAC, 255. WILL is 251 and the option ECHO is 1.
const std::string kIacWillEcho = bytes({255, 251, 1});
// The same offer for option 3, suppress go-ahead.
const std::string kIacWillSga = bytes({255, 251, 3});

// ---------------------------------------------------------------------------
// Line editing.

struct EditorCase {
    // Also the suffix of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> reads;
    // Counted in bytes, not characters. With a cap of 4, "abc" leaves room for one more: a
    // two-byte letter is refused whole, and a following "d" still fits.
    std::size_t maxLength;
    std::vector<std::string> lines;
    // Everything the editor sends back over all the reads, bells and erasures included.
    std::string echo;
};

// GoogleTest finds this overload by argument-dependent lookup and names the case in its messages
// instead of dumping the bytes of the struct. The later case types have one for the same reason.
void PrintTo(const EditorCase& c, std::ostream* os) {
    *os << c.name;
}

class LineEditorCases : public testing::TestWithParam<EditorCase> {};

TEST_P(LineEditorCases, EditsLines) {
    const EditorCase& c = GetParam();
    demobbs::LineEditor editor(c.maxLength);
    std::vector<std::string> lines;
    std::string echo;
    // One editor serves all the reads of a case, so what it remembers must outlast a read: a CR
    // that ends one read and an LF that starts the next are a single Enter.
    for (const std::string& read : c.reads) {
        for (char b : read) {
            // put() says when a byte has completed a line, and the line is taken at once, before
            // the next byte goes in.
            if (editor.put(b, echo)) {
                lines.push_back(editor.takeLine());
            }
        }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(echo, c.echo);
}

// Enter may come as CR LF, CR NUL, a bare CR or a bare LF, and is echoed as CR LF. Erasing echoes
// back, blank, back for one character, however many bytes it has. After the bytes f0 9f 98 80 82,
// the first DEL takes the stray 82 alone and the second takes the four-byte character whole. At a
// cap of 4, "abcdef" keeps "abcd" and rings once each for e and f.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineEditorCases,
    testing::Values(
        EditorCase{"CrLf", {"ab\r\ncd\r\n"}, 20, {"ab", "cd"}, "ab\r\ncd\r\n"},
        EditorCase{"CrNul", {bytes({'a', 13, 0, 'b', 13, 0})}, 20, {"a", "b"}, "a\r\nb\r\n"},
        EditorCase{"BareLf", {"a\nb\n"}, 20, {"a", "b"}, "a\r\nb\r\n"},
        EditorCase{"BareCr", {"a\rb\r"}, 20, {"a", "b"}, "a\r\nb\r\n"},
        EditorCase{"CrAndLfInSeparateReads",
                   {"a\r", "\nb\r", std::string(1, '\0'), "c\n"},
                   20,
                   {"a", "b", "c"},
                   "a\r\nb\r\nc\r\n"},
        EditorCase{"EmptyLinesAfterCrLf", {"\r\n\r\n\n"}, 20, {"", "", ""}, "\r\n\r\n\r\n"},
        EditorCase{"Backspace", {"abc\b\bX\r\n"}, 20, {"aX"}, "abc\b \b\b \bX\r\n"},
        EditorCase{"Delete",
                   {"ab\x7f\x7f\x7f"
                    "c\n"},
                   20,
                   {"c"},
                   "ab\b \b\b \bc\r\n"},
        EditorCase{"BackspaceOnEmptyLineShowsNothing", {"\b\x7fok\n"}, 20, {"ok"}, "ok\r\n"},
        EditorCase{"BackspaceTakesAWholeUtf8Character",
                   {"a\xc3\xa9\x7f"
                    "b\n"},
                   20,
                   {"ab"},
                   "a\xc3\xa9\b \bb\r\n"},
        EditorCase{
            "BackspaceTakesAStrayByteAlone", {"ab\x82\b!\n"}, 20, {"ab!"}, "ab\x82\b \b!\r\n"},
        EditorCase{"BackspaceTakesABrokenSequenceAByteAtATime",
                   {"a\xe2\x82\b\b!\n"},
                   20,
                   {"a!"},
                   "a\xe2\x82\b \b\b \b!\r\n"},
        EditorCase{"BackspaceTakesAFourByteCharacterWhole",
                   {"a\xf0\x9f\x98\x80\x82\x7f\x7f!\n"},
                   20,
                   {"a!"},
                   "a\xf0\x9f\x98\x80\x82\b \b\b \b!\r\n"},
        EditorCase{"ControlBytesAreDropped", {"a\x01\x1b[A\tb\n"}, 20, {"a[Ab"}, "a[Ab\r\n"},
        EditorCase{"LengthCapRingsTheBell", {"abcdef\n"}, 4, {"abcd"}, "abcd\a\a\r\n"},
        EditorCase{"CapRefusesACharacterThatDoesNotFitWhole",
                   {"abc\xc3\xa9\xe2\x82\xac"
                    "d\n"},
                   4,
                   {"abcd"},
                   "abc\a\ad\r\n"}),
    [](const testing::TestParamInfo<EditorCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Files, processes and sockets for the tests below.

// Everything a test writes goes into a directory of its own.
class TempDir : public testing_support::TemporaryDirectory {
public:
    TempDir() : TemporaryDirectory("demo-bbs-test") {}
};

// Reads in binary so that no byte is changed. A file that can't be opened gives an empty string
// and no error, which then shows up as zero lines.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line feeds are dropped. A last line without one still counts, and empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A process that has run and been reaped: its pid names nobody now.
pid_t pidOfEndedProcess() {
    pid_t pid = 0;
    // posix_spawn takes its arguments as pointers to non-const char, so the program's name sits in
    // an array and not in a literal.
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        platform::throwSystemError("posix_spawn");
    }
    ::waitpid(pid, nullptr, 0);
    // Without the waitpid() the process would stay a zombie and its number would still be taken.
    return pid;
}

// ---------------------------------------------------------------------------
// The message wall.

TEST(MessageWall, ShowsTheLatestTenOldestFirst) {
    TempDir dir;
    const demobbs::MessageWall wall(dir.path() / "wall.txt");
    // The file doesn't exist yet: that is an empty wall, not an error.
    EXPECT_TRUE(wall.latest(10).empty());
    for (int i = 1; i <= 12; ++i) {
        wall.post("message " + std::to_string(i));
    }
    std::vector<std::string> expected;
    // Twelve posts less the latest ten leave out 1 and 2, so the list starts at 3.
    for (int i = 3; i <= 12; ++i) {
        expected.push_back("message " + std::to_string(i));
    }
    EXPECT_EQ(wall.latest(10), expected);
}

TEST(MessageWall, OneMessageIsAlwaysOneLine) {
    TempDir dir;
    const demobbs::MessageWall wall(dir.path() / "wall.txt");
    // Control bytes turn into blanks one for one: CR and LF become two, ESC and DEL one each. A
    // line feed let through would split the message in two, and a raw ESC would reach the
    // terminals of later readers.
    wall.post("first\r\nsecond\x1b[2Jthird\x7f");
    wall.post("next");
    EXPECT_EQ(wall.latest(10), (std::vector<std::string>{"first  second [2Jthird ", "next"}));
}

TEST(MessageWall, ALongWallIsReadFromItsTail) {
    TempDir dir;
    const fs::path file = dir.path() / "wall.txt";
    {
        // The inner block closes the stream, so that the lines are in the file before the wall
        // opens it. They come to about 1 MB.
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 20000; ++i) {  // far more than the part that is read
            out << "old line " << i << " with some padding to make it longer\n";
        }
    }
    const demobbs::MessageWall wall(file);
    wall.post("newest");
    const auto latest = wall.latest(3);
    EXPECT_EQ(latest, (std::vector<std::string>{
                          "old line 19998 with some padding to make it longer",
                          "old line 19999 with some padding to make it longer", "newest"}));
    // Asks for more lines than the tail can hold. How many come back is left open, but the first
    // must be a whole line, although the tail may begin in the middle of one.
    for (const std::string& line : wall.latest(100000)) {
        ASSERT_TRUE(line.starts_with("old line ") || line == "newest") << "a cut line: " << line;
    }
}

// Several nodes posting at once must never interleave inside a line or lose one.
TEST(MessageWall, ConcurrentPostersNeverTearALine) {
    TempDir dir;
    const fs::path file = dir.path() / "wall.txt";
    constexpr int kWriters = 8;
    constexpr int kPosts = 100;
    // Long lines make a post that is written in pieces more likely to show up as a mixed line.
    const std::string padding(300, 'p');
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop goes on changing it. The rest
        // can be shared by reference since the threads are joined before those variables go away.
        writers.emplace_back([&, w] {
            // Each thread has a wall object of its own on the same file, as separate nodes would,
            // so no lock inside one object can keep the posts apart.
            const demobbs::MessageWall wall(file);
            for (int i = 0; i < kPosts; ++i) {
                wall.post("writer " + std::to_string(w) + " post " + std::to_string(i) + " " +
                          padding);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // One mark for each of the 8 × 100 posts. A mark set twice is a repeated line, and one never
    // set is a lost post.
    std::vector<std::vector<bool>> seen(kWriters, std::vector<bool>(kPosts, false));
    for (const std::string& line : linesOf(readFile(file))) {
        int w = -1;
        int i = -1;
        char rest[400] = {};
        // The width 399 leaves room for the closing zero in rest. A line torn or mixed with
        // another fails here or in the comparison with the padding.
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d post %d %399s", &w, &i, rest), 3) << line;
        ASSERT_EQ(std::string(rest), padding) << line;
        // Must come before the marks are touched: a garbled number would index outside them.
        ASSERT_TRUE(w >= 0 && w < kWriters && i >= 0 && i < kPosts) << line;
        EXPECT_FALSE(seen[w][i]) << "twice: " << line;
        seen[w][i] = true;
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kPosts; ++i) {
            EXPECT_TRUE(seen[w][i]) << "lost: writer " << w << " post " << i;
        }
    }
}

TEST(MessageWall, EntryNamesTheNode) {
    // Only the end is compared, because the entry begins with a time that changes from run to run.
    const std::string entry = demobbs::wallEntry(12, "hi there", std::time(nullptr));
    EXPECT_TRUE(entry.ends_with("  node 12: hi there")) << entry;
}

// ---------------------------------------------------------------------------
// Who is online.

TEST(WhoIsOnline, ListsLiveNodesByNumber) {
    TempDir dir;
    const demobbs::WhoIsOnline who(dir.path() / "nodes");
    EXPECT_TRUE(who.list().empty()) << "no directory yet";
    // Entered in falling order, and with a 10, to prove a sort by number: by file name node-10
    // would come before node-2. The three entries carry the pid of this test, which is running, so
    // they count as live.
    for (int node : {10, 2, 1}) {
        who.enter(demobbs::OnlineNode::ofThisProcess(
            node, "10.0.0." + std::to_string(node) + " port 99", "12:34"));
    }
    const auto nodes = who.list();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].node, 1);
    EXPECT_EQ(nodes[1].node, 2);
    EXPECT_EQ(nodes[2].node, 10);
    EXPECT_EQ(nodes[2].address, "10.0.0.10 port 99");
    EXPECT_EQ(nodes[2].since, "12:34");
    EXPECT_EQ(nodes[2].pid, ::getpid());

    who.leave(2);
    // The file must be gone, and not just skipped by list().
    EXPECT_FALSE(fs::exists(who.fileOf(2)));
    ASSERT_EQ(who.list().size(), 2u);
    EXPECT_EQ(who.list()[1].node, 10);
    // A file being written has a name of another form, like .node-2.123.tmp in the cases below.
    // None may remain once enter() and leave() are done.
    for (const auto& entry : fs::directory_iterator(dir.path() / "nodes")) {
        EXPECT_TRUE(entry.path().filename().string().starts_with("node-"))
            << "left behind: " << entry.path();
    }
}

// A file put beside that of a live node, which must not appear in the list. $DEADPID in the
// content stands for the pid of a process that has ended.
struct StaleCase {
    const char* name;
    std::string fileName;
    std::string content;  // "$PID" and "$STARTED" are filled in
};

void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class WhoIsOnlineStale : public testing::TestWithParam<StaleCase> {};

// Replaces each occurrence and searches from the start again every time, so the value must not
// contain the field itself, or the loop would never end.
std::string filledIn(std::string text, const std::string& field, const std::string& value) {
    for (std::size_t at; (at = text.find(field)) != std::string::npos;) {
        text.replace(at, field.size(), value);
    }
    return text;
}

// Files that do not describe a running node are left out, whatever they hold.
TEST_P(WhoIsOnlineStale, HidesFilesOfNoRunningNode) {
    const StaleCase& c = GetParam();
    TempDir dir;
    const demobbs::WhoIsOnline who(dir.path() / "nodes");
    // A real node makes the test meaningful, since a list that hid everything would otherwise
    // pass. Entering it also creates the directory that the case's file goes into.
    who.enter(demobbs::OnlineNode::ofThisProcess(1, "me", "00:00"));
    // The start time tells this process from an earlier one with the same pid. value() throws if
    // it can't be read, which fails the test.
    const std::string started = demobbs::processStartTime(::getpid()).value();
    std::string content = filledIn(c.content, "$DEADPID", std::to_string(pidOfEndedProcess()));
    content = filledIn(content, "$PID", std::to_string(::getpid()));
    content = filledIn(content, "$STARTED", started);
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before list() reads it.
    std::ofstream(dir.path() / "nodes" / c.fileName) << content;

    const auto nodes = who.list();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, 1);
}

// PidReusedByAnotherProcess has a running pid but the wrong start time, so the pid alone must not
// be enough. The last three cases describe this very process correctly: only their file names can
// rule them out.
INSTANTIATE_TEST_SUITE_P(
    Who, WhoIsOnlineStale,
    testing::Values(
        StaleCase{"ProcessIsGone", "node-2", "pid $DEADPID\nstarted 1\naddress x\nsince y\n"},
        StaleCase{"ProcessIsGoneNoStartTime", "node-2", "pid $DEADPID\naddress x\n"},
        StaleCase{"PidReusedByAnotherProcess", "node-2", "pid $PID\nstarted 1\naddress x\n"},
        StaleCase{"NoPid", "node-2", "address x\n"},
        StaleCase{"GarbledPid", "node-2", "pid 12ab\nstarted $STARTED\n"},
        StaleCase{"EmptyFile", "node-2", ""},
        StaleCase{"TemporaryFile", ".node-2.123.tmp", "pid $PID\nstarted $STARTED\n"},
        StaleCase{"NotANodeNumber", "node-two", "pid $PID\nstarted $STARTED\n"},
        StaleCase{"NodeZero", "node-0", "pid $PID\nstarted $STARTED\n"}),
    [](const testing::TestParamInfo<StaleCase>& info) { return info.param.name; });

TEST(WhoIsOnline, ANewNodeReplacesTheStaleFileOfItsNumber) {
    TempDir dir;
    const demobbs::WhoIsOnline who(dir.path() / "nodes");
    // Made by hand because the stale file is written before any node has entered.
    fs::create_directories(dir.path() / "nodes");
    std::ofstream(who.fileOf(3)) << "pid " << pidOfEndedProcess() << "\naddress old\n";
    EXPECT_TRUE(who.list().empty());
    who.enter(demobbs::OnlineNode::ofThisProcess(3, "new", "01:02"));
    const auto nodes = who.list();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].address, "new");
}

// ---------------------------------------------------------------------------
// The real program, started as the node server starts it.

// Our end of a call: reads what the BBS sends and remembers all of it.
class Caller {
public:
    // Takes over the descriptor, so the call ends at the latest when the Caller goes away.
    explicit Caller(UniqueFd socket) : socket_(std::move(socket)) {}

    int fd() const { return socket_.get(); }
    void close() { socket_.reset(); }

    // send() may accept only a part, so it loops until the text is gone. MSG_NOSIGNAL turns
    // writing to an ended call into an error instead of a SIGPIPE that would kill the whole test
    // program.
    void send(std::string_view text) {
        while (!text.empty()) {
            const ssize_t sent = platform::retryOnEintr(
                [&] { return ::send(socket_.get(), text.data(), text.size(), MSG_NOSIGNAL); });
            // A failed ASSERT leaves this function only. The test goes on and usually fails again
            // at its next wait.
            ASSERT_GT(sent, 0) << std::strerror(errno);
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Reads until `needle` appears after what earlier waits consumed; returns
    // the text from there up to and including it.
    std::string waitFor(const std::string& needle, std::chrono::milliseconds patience = kPatience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            // Looks before it reads, as one read may have brought several prompts. Starting at
            // consumed_ means that an old prompt can't answer a new wait: waiting twice for the
            // menu needs two menus.
            const std::size_t at = received_.find(needle, consumed_);
            if (at != std::string::npos) {
                std::string text = received_.substr(consumed_, at + needle.size() - consumed_);
                consumed_ = at + needle.size();
                return text;
            }
            if (!receiveSome(deadline)) {
                // Records the failure and returns an empty string, so a search in the result fails
                // too and does not hit older text.
                ADD_FAILURE() << "never saw \"" << needle << "\"; " << (eof_ ? "EOF" : "timeout")
                              << " after:\n"
                              << received_.substr(consumed_);
                return {};
            }
        }
    }

    // True when the BBS ends the connection in time.
    bool waitForEnd(std::chrono::milliseconds patience = kPatience) {
        const auto deadline = Clock::now() + patience;
        // Takes in what is still on its way, since the end shows up only after the last bytes have
        // been read.
        while (receiveSome(deadline)) {
        }
        return eof_;
    }

    const std::string& received() const { return received_; }

private:
    // Adds one read to received_. False means either that the time is up or that the call has
    // ended, and eof_ tells which.
    bool receiveSome(Clock::time_point deadline) {
        if (eof_) {
            return false;
        }
        pollfd fds{socket_.get(), POLLIN, 0};
        const int left = platform::pollTimeoutUntil(deadline);
        // At 0 the deadline has passed, and there is no last look at the socket.
        if (left == 0 || platform::retryOnEintr([&] { return ::poll(&fds, 1, left); }) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got =
            platform::retryOnEintr([&] { return ::recv(socket_.get(), buffer, sizeof buffer, 0); });
        if (got <= 0) {
            eof_ = true;  // an orderly end or a reset: the call is over either way
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    UniqueFd socket_;
    std::string received_;
    // Where the next wait starts to search, never beyond the end of received_.
    std::size_t consumed_ = 0;
    // Once set it stays set, and the socket is not read again.
    bool eof_ = false;
};

// Both ends of one TCP connection, held by the test until the server's side goes to the program.
struct LoopbackCall {
    UniqueFd callerSide;
    UniqueFd serverSide;  // non-blocking, as the node server hands it over
    int callerPort = 0;
};

// The port is left at 0, so the kernel picks a free one and getsockname() writes it back into
// address for the connect. Test programs running side by side thus don't collide.
LoopbackCall makeCall() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener.valid() || ::bind(listener.get(), (sockaddr*)&address, sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), (sockaddr*)&address, &length) != 0) {
        platform::throwSystemError("listen");
    }
    LoopbackCall call;
    call.callerSide.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Returns before anybody accepts, because the kernel completes the connection in the
    // listener's queue. That is why one thread can play both sides.
    if (::connect(call.callerSide.get(), (sockaddr*)&address, sizeof address) != 0) {
        platform::throwSystemError("connect");
    }
    // Close-on-exec keeps this end out of other programs spawned meanwhile. The demo gets it by an
    // explicit spawn action.
    call.serverSide.reset(
        ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!call.serverSide.valid()) {
        platform::throwSystemError("accept4");
    }
    // Sends small pieces at once instead of gathering them, which the Telnet test needs to get
    // commands cut between segments.
    const int one = 1;
    ::setsockopt(call.callerSide.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The caller's own port is what the program sees as its peer, so the greeting and the list of
    // nodes are expected to show it.
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(call.callerSide.get(), (sockaddr*)&local, &length);
    call.callerPort = ntohs(local.sin_port);
    // The listener closes here. The accepted connection doesn't depend on it.
    return call;
}

// A demo-bbs process, killed and reaped if a test leaves it running.
class DemoBbs {
public:
    // `inherited` goes to the child under its own number, as the node server passes %H.
    DemoBbs(const std::vector<std::string>& arguments, int inherited, const fs::path& directory,
            const std::vector<std::string>& environment = {},
            const fs::path& errors = "/dev/null") {
        std::vector<std::string> words{DEMO_BBS_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        // These pointers lead into the strings of words, which must not grow or change until the
        // spawn is done. The same holds for envp and env.
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // The environment is built afresh, so a variable such as DEMO_BBS_IDLE_SECONDS in the
        // shell of whoever runs the tests can't alter the result.
        std::vector<std::string> env{"PATH=/usr/bin:/bin"};
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (inherited >= 0) {
            // Duplicating a descriptor onto itself as a spawn action clears its close-on-exec flag
            // in the child alone. Without it the program would find the number closed. A negative
            // number means that there is nothing to pass on.
            posix_spawn_file_actions_adddup2(&actions, inherited, inherited);
        }
        // The tests look for the wall and the nodes directory here, so this becomes the program's
        // working directory. Actions run in the order they were added: the error file is opened
        // before the change.
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, and so does a blocked one stay blocked. The
        // reset gives the program the same start whatever the test runner has set up.
        for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&defaults, signal);
        }
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The flags put the mask and the defaults above into effect. The session of its own keeps
        // signals from the runner's terminal away from the program.
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // posix_spawn returns its error number and need not set errno, hence the explicit argument
        // to the throw below.
        const int error =
            ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            platform::throwSystemError("posix_spawn", error);
        }
    }
    // Does nothing once waitForExit() has reaped the process, since its number may belong to
    // another one by then.
    ~DemoBbs() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Two copies would both kill and reap the same process.
    DemoBbs(const DemoBbs&) = delete;
    DemoBbs& operator=(const DemoBbs&) = delete;

    // Is 0 after waitForExit() has succeeded. kill() with 0 signals the caller's own process
    // group, so send signals before that.
    pid_t pid() const { return pid_; }

    // The exit status once it has ended by itself, or nothing when it has not in time.
    std::optional<int> waitForExit(std::chrono::milliseconds patience = kPatience) {
        // waitpid() has no time limit, so this asks every 10 ms without blocking. The value
        // returned is the raw wait status, to be taken apart with WIFEXITED and its kin.
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Forgets the process, so that the destructor doesn't signal a number that is free
                // again.
                pid_ = 0;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = 0;
};

// One node with its caller: the process, our end of the line, the node's file.
struct Node {
    // The program gets the node number and the number of its socket as arguments. That socket must
    // still be open here when bbs is constructed.
    Node(int number, const fs::path& directory, const std::vector<std::string>& environment = {})
        : call(makeCall()),
          bbs({std::to_string(number), std::to_string(call.serverSide.get())},
              call.serverSide.get(), directory, environment),
          caller(std::move(call.callerSide)),
          file(directory / "nodes" / ("node-" + std::to_string(number))) {
        call.serverSide.reset();  // the BBS alone holds it now, so its exit ends the call
    }

    std::string address() const { return "127.0.0.1 port " + std::to_string(call.callerPort); }

    // Waits until the node is listed, which it is before its first prompt.
    void waitForMenu() { caller.waitFor("Your choice (W, M or G): "); }

    // The order of these members matters: they are initialised as declared. bbs needs the server's
    // side of the call, and caller then takes the other side out of it. The port in call stays
    // readable afterwards.
    LoopbackCall call;
    DemoBbs bbs;
    Caller caller;
    fs::path file;
};

// False for a program still running and for one ended by a signal: only a normal exit with status
// 0 counts.
bool exitedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(DemoBbsProgram, GreetsWithNodeAddressTimeAndMenu) {
    TempDir dir;
    Node node(7, dir.path());
    // The first wait returns everything from the first byte on, so the Telnet offers can be
    // checked at its very start.
    const std::string greeting = node.caller.waitFor("Your choice (W, M or G): ");
    EXPECT_TRUE(greeting.starts_with(kIacWillEcho + kIacWillSga) ||
                greeting.starts_with(kIacWillSga + kIacWillEcho))
        << "offers to echo and to suppress go-ahead first";
    EXPECT_NE(greeting.find("You are on node 7, calling from " + node.address() + "."),
              std::string::npos)
        << greeting;
    EXPECT_NE(greeting.find("It is "), std::string::npos);
    for (const char* item : {"(W) Who is online", "(M) Message wall", "(G) Goodbye"}) {
        EXPECT_NE(greeting.find(item), std::string::npos) << item;
    }
    EXPECT_TRUE(fs::exists(node.file));
}

// The server names the real caller in the environment (a web caller's socket
// is the server's relay): the greeting shows that address, with its port where
// known.
TEST(DemoBbsProgram, GreetsWithTheAddressThatTheServerNames) {
    struct Case {
        std::vector<std::string> environment;
        std::string shown;
    };
    // The second case names no port. The sentence must then end after the address and not borrow
    // the port of the socket.
    for (const Case& c : {Case{{"TCPREMOTEIP=2001:db8::7", "TCPREMOTEPORT=4711"},
                               "calling from 2001:db8::7 port 4711."},
                          Case{{"TCPREMOTEIP=203.0.113.5"}, "calling from 203.0.113.5."}}) {
        SCOPED_TRACE(c.shown);
        TempDir dir;
        Node node(3, dir.path(), c.environment);
        const std::string greeting = node.caller.waitFor("Your choice (W, M or G): ");
        EXPECT_NE(greeting.find("You are on node 3, " + c.shown), std::string::npos) << greeting;
    }
}

TEST(DemoBbsProgram, TwoCallersShareTheWallAndSeeEachOther) {
    TempDir dir;
    // The two nodes share nothing but this directory, through which they see each other's messages
    // and presence.
    Node one(1, dir.path());
    Node two(2, dir.path());
    one.waitForMenu();
    two.waitForMenu();

    // The menu takes either case, and this conversation uses three kinds of Enter in turn: CR LF,
    // a bare LF and CR NUL.
    one.caller.send("m\r\n");
    EXPECT_NE(one.caller.waitFor("> ").find("nobody has written on the wall yet"),
              std::string::npos);
    one.caller.send("hello from node one\r\n");
    one.caller.waitFor("Your message is on the wall.");
    one.waitForMenu();

    two.caller.send("M\n");
    EXPECT_NE(two.caller.waitFor("> ").find("  node 1: hello from node one\r\n"),
              std::string::npos);
    two.caller.send("\n");  // leaves no message
    two.waitForMenu();

    // The length is given because the text ends with a zero byte, which a plain literal would
    // lose.
    two.caller.send(std::string("w\r\0", 3));
    const std::string who = two.caller.waitFor("Your choice");
    EXPECT_NE(who.find("Node 1  " + one.address() + "  since "), std::string::npos) << who;
    EXPECT_NE(who.find("Node 2  " + two.address() + "  since "), std::string::npos) << who;
    EXPECT_LT(who.find("Node 1"), who.find("Node 2"));

    one.caller.send("g\r\n");
    one.caller.waitFor("Goodbye from node 1.");
    // The end of the call and the exit are awaited first. Looking for the file earlier would race
    // with the program's tidying up.
    EXPECT_TRUE(one.caller.waitForEnd()) << "the call ends with the BBS";
    EXPECT_TRUE(exitedCleanly(one.bbs.waitForExit()));
    EXPECT_FALSE(fs::exists(one.file));

    two.caller.send("w\n");
    const std::string after = two.caller.waitFor("Your choice");
    EXPECT_EQ(after.find("Node 1"), std::string::npos) << after;
    EXPECT_NE(after.find("Node 2"), std::string::npos) << after;
    // One message was written. The empty line sent by node 2 must not have added another.
    EXPECT_EQ(linesOf(readFile(dir.path() / "wall.txt")).size(), 1u);
}

// A Telnet client agrees to our echo and sends commands amid its typing, in
// pieces; the BBS echoes the typing without the commands.
TEST(DemoBbsProgram, TelnetClientGetsEchoWithoutCommands) {
    TempDir dir;
    Node node(3, dir.path());
    node.waitForMenu();
    // Joined up, this is DO ECHO, DO SGA, a window size of 80 by 24, W, a NOP, x, DEL and CR NUL.
    // Most cuts fall inside a command, and three pieces end on a lone 255, so the program must
    // keep its place in a command from one read to the next.
    const std::vector<std::string> pieces{
        bytes({255, 253, 1, 255}), bytes({253, 3, 255, 250, 31, 0}), bytes({80, 0, 24, 255}),
        bytes({240, 'W', 255}),    bytes({241, 'x', 127, 13}),       bytes({0})};
    for (const std::string& piece : pieces) {
        node.caller.send(piece);
        std::this_thread::sleep_for(30ms);  // separate segments
    }
    const std::string reply = node.caller.waitFor("Who is online:");
    // The typing must be echoed in one stretch: x is erased again by DEL, and a command byte let
    // through would break the match.
    EXPECT_NE(reply.find("Wx\b \b\r\n"), std::string::npos) << "echo of W, x, DEL and Enter";
    // 255, 252, 1 is WON'T ECHO, which would take back the offer that the client has accepted.
    EXPECT_EQ(reply.find(bytes({255, 252, 1})), std::string::npos) << "keeps echoing";
    node.caller.waitFor("  (you)");
}

// A caller without Telnet (plain nc) echoes by itself: the BBS must not echo too.
TEST(DemoBbsProgram, RawClientGetsNoEcho) {
    TempDir dir;
    Node node(4, dir.path());
    node.waitForMenu();
    // The line has an answer of its own, so the wait ends quickly, and zebra in the reply before
    // it can only be an echo.
    node.caller.send("zebra\n");
    const std::string reply = node.caller.waitFor("Unknown choice.");
    EXPECT_EQ(reply.find("zebra"), std::string::npos) << reply;
}

// What kinds of client answer to the BBS's opening (WILL ECHO, WILL SGA, DO
// TIMING-MARK), and whether the BBS then echoes what they type.
struct ClientCase {
    const char* name;
    // Sent together with the typing, so the program has to settle the echo before it handles the
    // letters behind the answers.
    std::string answers;
    bool echoed;
};

void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoBbsClients : public testing::TestWithParam<ClientCase> {};

TEST_P(DemoBbsClients, EchoOnlyForClientsThatLeaveItToTheBbs) {
    const ClientCase& c = GetParam();
    TempDir dir;
    Node node(4, dir.path());
    node.waitForMenu();
    node.caller.send(c.answers + "zebra\r\n");
    const std::string reply = node.caller.waitFor("Unknown choice.");
    EXPECT_EQ(reply.find("zebra") != std::string::npos, c.echoed) << reply;
}

// In these bytes 253 is DO, 254 DON'T, 251 WILL and 252 WON'T, while option 6 is the timing mark.
// Even a refused mark proves that the client speaks Telnet, and unless it also refuses the echo,
// the program echoes. Silence means a client that echoes by itself.
INSTANTIATE_TEST_SUITE_P(
    Calls, DemoBbsClients,
    testing::Values(
        // Debian's and inetutils' telnet: agree to the offers, answer the mark.
        ClientCase{"AgreesAndAnswersTheMark", bytes({255, 253, 1, 255, 253, 3, 255, 251, 6}), true},
        // PuTTY asked for the echo at connect, before the BBS started: it takes
        // the offers as answers and only refuses the mark.
        ClientCase{"AskedAtConnect", bytes({255, 252, 6}), true},
        ClientCase{"RefusesTheEcho", bytes({255, 254, 1, 255, 253, 3, 255, 252, 6}), false},
        // nc: no Telnet at all; it echoes by itself.
        ClientCase{"SpeaksNoTelnet", "", false}),
    [](const testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

TEST(DemoBbsProgram, LongLinesAreCapped) {
    TempDir dir;
    Node node(5, dir.path());
    node.waitForMenu();
    node.caller.send("m\n");
    node.caller.waitFor("> ");
    // Of 100000 letters the wall keeps 60. The rest is dropped and neither wrapped into more
    // messages nor taken as menu choices before the reply.
    node.caller.send(std::string(100000, 'a') + "\n");
    node.caller.waitFor("Your message is on the wall.");
    const auto lines = linesOf(readFile(dir.path() / "wall.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("node 5: " + std::string(60, 'a'))) << lines[0];
}

TEST(DemoBbsProgram, IdleCallerIsLoggedOff) {
    TempDir dir;
    // Cuts the idle time to one second, so the test needn't sit through the usual one.
    Node node(6, dir.path(), {"DEMO_BBS_IDLE_SECONDS=1"});
    node.waitForMenu();
    node.caller.waitFor("You have been idle for 1 seconds");
    EXPECT_TRUE(node.caller.waitForEnd());
    EXPECT_TRUE(exitedCleanly(node.bbs.waitForExit()));
    EXPECT_FALSE(fs::exists(node.file));
}

// Ways for a caller to go: an orderly close, a reset, or a close with half a line typed.
enum class Vanish { Close, Reset, CloseWhileTyping };

struct VanishCase {
    const char* name;
    Vanish how;
};

void PrintTo(const VanishCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoBbsVanishingCaller : public testing::TestWithParam<VanishCase> {};

// Idle logoff is minutes away: only noticing the vanished caller ends the node.
TEST_P(DemoBbsVanishingCaller, EndsTheNode) {
    TempDir dir;
    Node node(8, dir.path());
    node.waitForMenu();
    switch (GetParam().how) {
        case Vanish::Close:
            break;
        case Vanish::Reset: {
            // Lingering switched on with a time of 0 makes the close send a reset instead of an
            // orderly end.
            const linger abort{1, 0};
            ::setsockopt(node.caller.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            break;
        }
        case Vanish::CloseWhileTyping:
            node.caller.send("m\n");
            node.caller.waitFor("> ");
            // No Enter follows, so this is text in the editor and not yet a message.
            node.caller.send("half a mess");
            break;
    }
    // Shared by the three ways: the cases above only prepare what this close will look like to the
    // program.
    node.caller.close();
    EXPECT_TRUE(exitedCleanly(node.bbs.waitForExit()));
    EXPECT_FALSE(fs::exists(node.file));
    // The half-typed message must not be posted on the way out. In the other two cases nobody
    // wrote anything.
    EXPECT_FALSE(fs::exists(dir.path() / "wall.txt"));
}

INSTANTIATE_TEST_SUITE_P(Calls, DemoBbsVanishingCaller,
                         testing::Values(VanishCase{"Close", Vanish::Close},
                                         VanishCase{"Reset", Vanish::Reset},
                                         VanishCase{"CloseWhileTyping", Vanish::CloseWhileTyping}),
                         [](const testing::TestParamInfo<VanishCase>& info) {
                             return info.param.name;
                         });

struct SignalCase {
    const char* name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoBbsSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(DemoBbsSignals, TidyUpAndEndTheCall) {
    TempDir dir;
    Node node(9, dir.path());
    node.waitForMenu();
    // Makes the last check mean something: the file is there before the signal.
    ASSERT_TRUE(fs::exists(node.file));
    ::kill(node.bbs.pid(), GetParam().signal);
    EXPECT_TRUE(node.caller.waitForEnd());
    // The signal must lead to a normal exit with status 0. A program that died of it would fail
    // here.
    EXPECT_TRUE(exitedCleanly(node.bbs.waitForExit()));
    EXPECT_FALSE(fs::exists(node.file));
}

INSTANTIATE_TEST_SUITE_P(Calls, DemoBbsSignals,
                         testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Hangup", SIGHUP},
                                         SignalCase{"Interrupt", SIGINT}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

// The node server ends a BBS with SIGKILL, which leaves its file behind.
TEST(DemoBbsProgram, AKilledNodeIsNotListed) {
    TempDir dir;
    Node killed(1, dir.path());
    Node other(2, dir.path());
    killed.waitForMenu();
    other.waitForMenu();
    ::kill(killed.bbs.pid(), SIGKILL);
    // The program held the last copy of its socket, so the kernel ends the call even though no
    // code of its own runs any more.
    EXPECT_TRUE(killed.caller.waitForEnd());
    // This also reaps the process. Until then it would be a zombie with its pid still in use, and
    // node 2 is asked for the list only afterwards.
    const auto status = killed.bbs.waitForExit();
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    // The file is still there, so node 1 is missing from the list below because its process is
    // gone.
    EXPECT_TRUE(fs::exists(killed.file));

    other.caller.send("w\n");
    const std::string who = other.caller.waitFor("Your choice");
    EXPECT_EQ(who.find("Node 1"), std::string::npos) << who;
    EXPECT_NE(who.find("Node 2"), std::string::npos) << who;
}

// ---------------------------------------------------------------------------
// Bad command lines.

enum class Inherit { Nothing, ConnectedSocket, RegularFile, ListeningSocket, UdpSocket };

// A command line that must be refused, with the descriptor to pass on and a part of the expected
// complaint.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;  // "%H" becomes the inherited descriptor's number
    Inherit inherit;
    std::string message;
    std::vector<std::string> environment = {};
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class DemoBbsUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(DemoBbsUsage, ExitsWithTwoAndSaysWhy) {
    const UsageCase& c = GetParam();
    TempDir dir;
    // Lives as long as the test, so the caller's end stays open and the socket is still connected
    // when the program examines it.
    LoopbackCall call;
    UniqueFd inherited;
    switch (c.inherit) {
        case Inherit::Nothing:
            break;
        case Inherit::ConnectedSocket:
            call = makeCall();
            inherited = std::move(call.serverSide);
            break;
        case Inherit::RegularFile:
            inherited.reset(
                ::open((dir.path() / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            break;
        case Inherit::ListeningSocket:
            // Listening without a bind makes the kernel choose a port. None is needed, since
            // nobody connects.
            inherited.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ::listen(inherited.get(), 1);
            break;
        case Inherit::UdpSocket:
            inherited.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            break;
    }
    std::vector<std::string> arguments = c.arguments;
    for (auto& argument : arguments) {
        // With nothing inherited the number would be -1, but the cases of that kind don't use %H.
        argument = filledIn(argument, "%H", std::to_string(inherited.get()));
    }
    const fs::path errors = dir.path() / "stderr";
    DemoBbs bbs(arguments, inherited.get(), dir.path(), c.environment, errors);
    const auto status = bbs.waitForExit();
    // Stops here if there is no status, since the next line reads it.
    ASSERT_TRUE(status && WIFEXITED(*status)) << "still running";
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    const std::string said = readFile(errors);
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_NE(said.find("usage: demo-bbs NODE SOCKET"), std::string::npos) << said;
    // The directory appears when a node enters, so its absence shows that the refusal came before
    // that.
    EXPECT_FALSE(fs::exists(dir.path() / "nodes")) << "no node taken";
}

// Numbers must be whole: "1x" and "3a" are refused and not read up to the letter. A zero idle time
// is an error and doesn't switch the logoff off. The listening socket is of the stream type and
// fails for want of a peer. The UDP socket has no peer either, yet the complaint expected is about
// its type. Descriptor 917 relies on that number not being open in the program.
INSTANTIATE_TEST_SUITE_P(
    Arguments, DemoBbsUsage,
    testing::Values(
        UsageCase{"NoArguments", {}, Inherit::Nothing, "expected 2 arguments"},
        UsageCase{"OnlyTheNode", {"1"}, Inherit::Nothing, "the socket descriptor, got 1"},
        UsageCase{"OneTooMany", {"1", "%H", "x"}, Inherit::ConnectedSocket, "got 3"},
        UsageCase{
            "NodeNotANumber", {"one", "%H"}, Inherit::ConnectedSocket, "the node number \"one\""},
        UsageCase{"NodeWithTrailingJunk",
                  {"1x", "%H"},
                  Inherit::ConnectedSocket,
                  "the node number \"1x\""},
        UsageCase{"NodeZero", {"0", "%H"}, Inherit::ConnectedSocket, "the node number \"0\""},
        UsageCase{"NodeEmpty", {"", "%H"}, Inherit::ConnectedSocket, "the node number \"\""},
        UsageCase{"DescriptorGarbled",
                  {"1", "3a"},
                  Inherit::Nothing,
                  "the socket descriptor \"3a\" is not a descriptor number"},
        UsageCase{
            "DescriptorNegative", {"1", "-1"}, Inherit::Nothing, "the socket descriptor \"-1\""},
        UsageCase{
            "DescriptorNotOpen", {"1", "917"}, Inherit::Nothing, "descriptor 917 is not open"},
        UsageCase{"DescriptorIsAFile", {"1", "%H"}, Inherit::RegularFile, "is not a socket"},
        UsageCase{"DescriptorIsListening",
                  {"1", "%H"},
                  Inherit::ListeningSocket,
                  "is not a connected socket"},
        UsageCase{"DescriptorIsUdp", {"1", "%H"}, Inherit::UdpSocket, "is not a stream socket"},
        UsageCase{"IdleTimeGarbled",
                  {"1", "%H"},
                  Inherit::ConnectedSocket,
                  "DEMO_BBS_IDLE_SECONDS \"soon\"",
                  {"DEMO_BBS_IDLE_SECONDS=soon"}},
        UsageCase{"IdleTimeZero",
                  {"1", "%H"},
                  Inherit::ConnectedSocket,
                  "DEMO_BBS_IDLE_SECONDS \"0\"",
                  {"DEMO_BBS_IDLE_SECONDS=0"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

}  // namespace
