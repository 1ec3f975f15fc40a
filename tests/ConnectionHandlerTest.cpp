/*
 * Runs nodes::SrvExecute against real loopback TCP connections and judges it by what the caller
 * reads, by the free nodes, connection rows and listener calls left behind, and by marker files in
 * a temporary directory. The fixture starts a handler thread for each call and hands the test the
 * caller's socket together with a future for the handler. A test talks over the socket, waits on
 * the future, and only then checks the final counts, since the handler may still be returning its
 * node when the caller already sees the end of the stream.
 */
#include "nodes/ConnectionHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "Callers.h"
#include "LogCapture.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "nodes/Terminating.h"
#include "platform/TcpConnection.h"

using namespace std::chrono_literals;
using testing_support::LoopbackPair;

namespace {

// A service with a small pool and a working directory of its own, and callers
// whose handlers run on threads of their own, as the listener runs them.
class Handler : public testing::Test {
protected:
    // Members are destroyed in reverse order and a future from std::async waits in its destructor,
    // so dropping a Call waits for the handler while the caller's socket is still open. A test
    // therefore lets the visit end before the Call goes out of scope.
    struct Call {
        platform::UniqueFd caller;
        std::future<void> handler;  // holds an exception that left SrvExecute
    };

    void SetUp() override {
        // The flag is global to the process, so a value left by an earlier test would reach this
        // test's handlers.
        nodes::ApplicationTerminating = false;
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/handler-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        workDir = pattern;
        service.FreeNodes->FillNodePool(3);
        service.Settings->SetVisibilityIndex(2);
        service.Settings->SetWorkingDir(workDir);
        service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H");
        // The listener runs on handler threads too, hence the atomic counter. Its captured this
        // stays valid because each Call, local to a test body, waits for its handler before the
        // fixture is destroyed.
        service.Connections->SetChangeListener([this] { ++listChanges; });
    }
    void TearDown() override {
        nodes::ApplicationTerminating = false;
        std::filesystem::remove_all(workDir);
    }

    Call call(const std::string& firstBytes = {}) {
        return callOn(LoopbackPair::open(), firstBytes);
    }

    // The first bytes are sent before the handler exists, so they come ahead of anything the test
    // sends later. With an empty string the caller stays silent.
    Call callOn(LoopbackPair pair, const std::string& firstBytes) {
        if (!firstBytes.empty()) {
            testing_support::sendAll(pair.caller.get(), firstBytes);
        }
        // make_shared takes its arguments by reference, so std::move transfers nothing yet and
        // pair.server.get() still gives the descriptor, whichever argument is evaluated first.
        auto connection = std::make_shared<platform::TcpConnection>(
            std::move(pair.server), platform::SocketBinding::fromAcceptedSocket(pair.server.get()));
        Call call;
        call.caller = std::move(pair.caller);
        // The async policy is required: a deferred handler would not run until get(), and a test
        // that reads from the caller first would block. The lambda's copy of the shared pointer
        // keeps the connection alive for the handler.
        call.handler = std::async(std::launch::async,
                                  [this, connection] { nodes::SrvExecute(*connection, service); });
        return call;
    }

    // Reads one CR LF line from the caller's side.
    static std::string readLine(int fd) {
        std::string line;
        char c;
        // Reading single bytes leaves everything after the line feed in the socket: of "BBS
        // 1\r\ngot[]\r\n" this takes "BBS 1\r\n", and a later readUntilEnd gets the rest. At the
        // end of the stream or on an error the partial line, perhaps empty, is returned.
        while (::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') {
                break;
            }
        }
        return line;
    }

    // The marker outlasts the BBS that ran on the node, so a test that has served a caller must
    // remove it before it can claim that no BBS started.
    bool started(int node) const {
        return std::filesystem::exists(workDir + "/started-" + std::to_string(node));
    }

    nodes::TNodeService service{std::make_shared<nodes::TNodePool>(),
                                std::make_shared<nodes::TConnectionList>(),
                                std::make_shared<nodes::TBbsSettings>()};
    std::string workDir;
    std::atomic<int> listChanges{0};
};

TEST_F(Handler, NoFreeNodeGivesBusyThenTheEndOfTheStream) {
    service.FreeNodes->FillNodePool(0);
    // The caller sends nothing, so BUSY has to come without waiting for a first line. No row is
    // added either, which is why the listener count stays at 0.
    Call busy = call();
    EXPECT_EQ(testing_support::readUntilEnd(busy.caller.get()), "BUSY\r\n");
    busy.handler.get();
    EXPECT_EQ(service.FreeNodes->Count(), 0);
    EXPECT_EQ(listChanges, 0);
}

TEST_F(Handler, OverItsAddresssLimitACallerGetsTheLineAndNoNode) {
    nodes::TDefenceSettings defences;
    defences.PerAddress = 1;
    defences.OverLimitText = "Too many calls from 127.0.0.1";
    service.Admission = std::make_shared<nodes::TAdmission>(defences);
    // The result is kept in a variable so that the address's single place stays taken while the
    // next caller is refused.
    auto online = service.Admission->HoldOnline("127.0.0.1", 1);  // the one call it may have
    ASSERT_TRUE(online);
    Call over = call("\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(over.caller.get()),
              "Too many calls from 127.0.0.1\r\n");
    over.handler.get();
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(listChanges, 0);
    EXPECT_FALSE(started(1));
}

struct WayOut {
    const char* name;
    const char* commandLine;  // nullptr: the relay BBS
    // Size of the pool before the visit, and so also the free count expected after it.
    int nodes;
    bool resetInDrain;
};

class HandlerWayOut : public Handler, public testing::WithParamInterface<WayOut> {};

// However the visit ends, the caller's place in its address's count goes back.
TEST_P(HandlerWayOut, GivesTheAddresssPlaceBack) {
    nodes::TDefenceSettings defences;
    defences.PerAddress = 1;
    service.Admission = std::make_shared<nodes::TAdmission>(defences);
    service.FreeNodes->FillNodePool(GetParam().nodes);
    // A null pointer keeps the fixture's relay command, while an empty string is a case of its own
    // that replaces it.
    if (GetParam().commandLine != nullptr) {
        service.Settings->SetCommandLine(GetParam().commandLine);
    }
    // "half a line" has no line feed, so the handler is still waiting in the drain when the reset
    // arrives.
    Call visit = call(GetParam().resetInDrain ? "half a line" : "\r\n");
    if (GetParam().resetInDrain) {
        // The first listener call shows that the row was added, so the reset hits a visit that is
        // already under way and not one still to be admitted.
        ASSERT_TRUE(testing_support::waitUntil([&] { return listChanges > 0; }));
        testing_support::armReset(visit.caller.get());
        visit.caller.reset();
    } else {
        testing_support::readUntilEnd(visit.caller.get());
    }
    try {
        visit.handler.get();
    } catch (...) {
        // a reset ends the handler with an exception, which the listener takes
    }
    // With a limit of 1 this hold succeeds only if the visit has given its place back.
    EXPECT_TRUE(service.Admission->HoldOnline("127.0.0.1", 1));
    EXPECT_EQ(service.FreeNodes->Count(), GetParam().nodes);
}

INSTANTIATE_TEST_SUITE_P(Ends, HandlerWayOut,
                         testing::Values(WayOut{"BbsEnds", nullptr, 3, false},
                                         WayOut{"CallerResetsInTheDrain", nullptr, 3, true},
                                         WayOut{"NoFreeNode", nullptr, 0, false},
                                         WayOut{"EmptyCommandLine", "", 3, false},
                                         WayOut{"ProgramNotFound", "no-such-bbs-program %N", 3,
                                                false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handler, BbsGetsNodeAndSocketAndTheRowShowsTheCaller) {
    Call first = call("\r\n");
    EXPECT_EQ(readLine(first.caller.get()), "BBS 1\r\n");
    auto rows = service.Connections->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Node, "1");
    EXPECT_EQ(rows[0].Address, "127.0.0.1");
    Call second = call("\r\n");
    EXPECT_EQ(readLine(second.caller.get()), "BBS 2\r\n");
    // Two of the three nodes are in use while both callers are online, which leaves 1.
    EXPECT_EQ(service.FreeNodes->Count(), 1);

    EXPECT_EQ(testing_support::readUntilEnd(first.caller.get()), "got[]\r\n");
    first.handler.get();
    EXPECT_EQ(testing_support::readUntilEnd(second.caller.get()), "got[]\r\n");
    second.handler.get();
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(service.Connections->RowCount(), 0);
}

struct DrainCase {
    const char* name;
    std::string firstBytes;  // sent before the handler starts
    std::string bbsGets;     // of those, what reaches the BBS
};

class HandlerDrain : public Handler, public testing::WithParamInterface<DrainCase> {};

// The drain takes the first line (or burst) and nothing after it: what the
// caller typed ahead reaches the BBS, whatever way TCP split it.
TEST_P(HandlerDrain, OnlyTheFirstLineIsSwallowed) {
    // In the case without input the BBS line must still arrive, so the drain has to end by itself
    // for a silent caller.
    Call caller = call(GetParam().firstBytes);
    EXPECT_EQ(readLine(caller.caller.get()), "BBS 1\r\n");
    // Sent only once the BBS has answered, because bytes arriving during the drain could be
    // swallowed. For "first\r\nsecond\r\n" the BBS then reports "got[second\r\nlater]".
    testing_support::sendAll(caller.caller.get(), "later");
    EXPECT_EQ(testing_support::readUntilEnd(caller.caller.get()),
              "got[" + GetParam().bbsGets + "later]\r\n");
    caller.handler.get();
}

INSTANTIATE_TEST_SUITE_P(
    Input, HandlerDrain,
    testing::Values(DrainCase{"Nothing", "", ""}, DrainCase{"OneLine", "abc\r\n", ""},
                    DrainCase{"BytesAfterTheLineFeed", "\nmore bytes", "more bytes"},
                    DrainCase{"TwoLinesInOneWrite", "first\r\nsecond\r\n", "second\r\n"},
                    DrainCase{"TelnetNegotiation", "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x18", ""}),
    [](const testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

TEST_F(Handler, HangUpDuringTheDrainReleasesTheNodeAndStartsNoBbs) {
    Call caller = call();
    caller.caller.reset();
    // get() rethrows on the test's thread the exception that ended the handler.
    EXPECT_THROW(caller.handler.get(), platform::ConnectionClosed);
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(service.Connections->RowCount(), 0);
    EXPECT_EQ(listChanges, 2);  // added and deleted
    EXPECT_FALSE(started(1));
}

TEST_F(Handler, UnstartableCommandAddsAndDeletesTheRow) {
    service.Settings->SetCommandLine("/nonexistent/bbs %N %H");
    Call caller = call("\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(caller.caller.get()), "");
    // A command that cannot be started is no exception for the handler: it returns normally, and
    // the caller sees the stream end without any text.
    caller.handler.get();
    EXPECT_EQ(listChanges, 2);
    EXPECT_EQ(service.Connections->RowCount(), 0);
    EXPECT_EQ(service.FreeNodes->Count(), 3);
}

TEST_F(Handler, SettingsAreReadWhenTheConnectionReachesItsStart) {
    Call first = call("\r\n");
    EXPECT_EQ(readLine(first.caller.get()), "BBS 1\r\n");
    // The first caller has already read its BBS line, so its command was started before this
    // change and only the second call meets the new one.
    service.Settings->SetCommandLine("/nonexistent/bbs");
    Call second = call("\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(second.caller.get()), "");
    second.handler.get();
    // The first BBS, already running, is unaffected.
    EXPECT_EQ(testing_support::readUntilEnd(first.caller.get()), "got[]\r\n");
    first.handler.get();
}

TEST_F(Handler, TerminatingEndsEveryBbsAndRunsTheEndSteps) {
    service.Settings->SetCommandLine(std::string(RELAY_BBS) + " %N %H hold");
    std::vector<Call> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(call("\r\n"));
        EXPECT_EQ(readLine(calls.back().caller.get()), "BBS " + std::to_string(i + 1) + "\r\n");
        // Reading this line too leaves the stream empty, so any text after the flag is set would
        // show up in the check below.
        EXPECT_EQ(readLine(calls.back().caller.get()), "got[]\r\n");
    }
    EXPECT_EQ(service.FreeNodes->Count(), 0);
    const auto flagged = std::chrono::steady_clock::now();
    nodes::ApplicationTerminating = true;
    for (Call& c : calls) {
        ASSERT_EQ(c.handler.wait_for(2s), std::future_status::ready);
        c.handler.get();
        EXPECT_EQ(testing_support::readUntilEnd(c.caller.get(), 2000), "");
    }
    // The limit covers all three handlers together, counted from the flag, whereas the 2 s above
    // only bounds the wait for each one.
    EXPECT_LT(std::chrono::steady_clock::now() - flagged, 1s);
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(service.Connections->RowCount(), 0);
}

TEST_F(Handler, RefusedAndServedCallersLeaveNoDescriptorBehind) {
    const auto openDescriptors = [] {
        // The iterator's own descriptor is listed as well, but in both counts, so it cancels out.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = openDescriptors();
    service.FreeNodes->FillNodePool(1);
    {
        Call served = call("\r\n");
        EXPECT_EQ(readLine(served.caller.get()), "BBS 1\r\n");
        Call refused = call();
        EXPECT_EQ(testing_support::readUntilEnd(refused.caller.get()), "BUSY\r\n");
        refused.handler.get();
        EXPECT_EQ(testing_support::readUntilEnd(served.caller.get()), "got[]\r\n");
        served.handler.get();
    }
    // The block above has closed the callers' sockets by now; they would otherwise be counted as
    // left behind.
    EXPECT_EQ(openDescriptors(), before);
}

// Descriptors run out between the caller's arrival and its BBS: no /dev/null
// for the child (or pipe, or pidfd). The caller hears BUSY, not silence.
TEST_F(Handler, OutOfDescriptorsForTheBbsTheCallerIsToldBusy) {
    auto& log = testing_support::LogCapture::instance();
    const std::size_t mark = log.mark();
    {
        // A caller served and one whose BBS cannot start, before the limit:
        // this also lets a sanitizer runtime do its first-time checks of these
        // paths while it still has descriptors.
        Call served = call("\r\n");
        EXPECT_EQ(testing_support::readUntilEnd(served.caller.get()), "BBS 1\r\ngot[]\r\n");
        served.handler.get();
        std::filesystem::remove(workDir + "/started-1");
        const std::string notAProgram = workDir + "/not-a-program";
        testing_support::WriteBytes(notAProgram, "neither a script nor a binary\n");
        std::filesystem::permissions(notAProgram, std::filesystem::perms::owner_all);
        // Saved and put back because the refused call must have a startable command, or the
        // missing marker would prove nothing.
        const std::string commandLine = service.Settings->Read().CommandLine;
        service.Settings->SetCommandLine(notAProgram);
        Call unstartable = call("\r\n");
        EXPECT_EQ(testing_support::readUntilEnd(unstartable.caller.get()), "");
        unstartable.handler.get();
        service.Settings->SetCommandLine(commandLine);
    }
    // Opened before the limit drops, since the pair needs descriptors of its own. The caller's
    // address is also taken now, because the pair is moved away later.
    LoopbackPair pair = LoopbackPair::open();
    const std::string caller = testing_support::localAddressOf(pair.caller.get());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is one above the highest number that may be opened: with sockets 7 and 8 it
    // becomes 24, so the filler can go up to 23. Only the soft limit changes, which lets the
    // process raise it again without privileges.
    low.rlim_cur = static_cast<rlim_t>(std::max(pair.caller.get(), pair.server.get())) + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<platform::UniqueFd> filler;
    for (;;) {
        platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            break;
        }
        filler.push_back(std::move(fd));
    }

    Call refused = callOn(std::move(pair), "\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(refused.caller.get()), "BUSY\r\n");
    refused.handler.get();
    // The limit and the filler affect the whole process, so both are undone before the remaining
    // checks and later tests, which need descriptors again.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_FALSE(started(1));
    EXPECT_EQ(service.FreeNodes->Count(), 3);
    EXPECT_EQ(service.Connections->RowCount(), 0);
    EXPECT_TRUE(log.waitForText(mark, "busy from=" + caller + " reason=descriptors"))
        << log.since(mark);
}

}  // namespace
