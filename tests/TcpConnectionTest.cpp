/*
 * Puts a TcpConnection on one end of a loopback socket pair and plays the caller on the other end
 * with raw socket calls. Connected builds that pair afresh for each test. Two parameterised suites
 * send bytes in pieces and check how many of them a drain or a header read took off the socket and
 * which ones it left; single tests cover the drain's caps, hang-ups, resets, writing and the ways
 * to end a connection. Where a call blocks until the other side acts, one side runs on its own
 * thread.
 */
#include "platform/TcpConnection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <thread>
#include <vector>

#include "Callers.h"
#include "CountedAllocations.h"
#include "LoopbackPair.h"

using namespace std::chrono_literals;
using platform::ConnectionClosed;
using platform::SocketBinding;
using platform::TcpConnection;
using testing_support::LoopbackPair;

namespace {

// Members are initialised in the order they are declared, and that order matters: the pair must be
// open before serverFd reads its number, and the number must be read before the connection takes
// the descriptor over.
struct Connected {
    LoopbackPair pair = LoopbackPair::open();
    // A plain copy of the number, not an owner. Tests use it for direct calls on the socket that
    // the connection now holds.
    int serverFd = pair.server.get();
    TcpConnection connection{std::move(pair.server), SocketBinding::fromAcceptedSocket(serverFd)};

    Connected() {
        // A nonzero argument to FIONBIO makes the server's socket non-blocking, so the connection
        // meets EAGAIN on an empty or full socket and has to do its own waiting.
        int one = 1;
        ::ioctl(serverFd, FIONBIO, &one);
    }
    // What the BBS would read from the socket after the drain: the bytes
    // that were left, up to and including the marker the caller sends last.
    std::string leftInSocket(std::size_t size) {
        return testing_support::readExactly(serverFd, size);
    }
};

struct Chunk {
    std::string bytes;
    // The drain test skips this pause after the last piece, as nothing follows it; the relay test
    // sleeps through it there too.
    std::chrono::milliseconds pauseAfter;
};

using End = platform::DrainResult::End;

struct DrainCase {
    const char* name;
    std::vector<Chunk> chunks;  // sent by the caller, from another thread
    End end;
    // Counts the line feed itself, so "abc\r\n" gives 5.
    std::size_t swallowed;  // bytes the drain took off the socket
    std::string left;       // what stays for the BBS
    // Lower bound for the drain's duration; the test allows 1500 ms above it for a slow machine.
    std::chrono::milliseconds atLeast;
};

class Drain : public testing::TestWithParam<DrainCase> {};

TEST_P(Drain, SwallowsTheFirstLineOrBurstAndNothingAfterIt) {
    const DrainCase& c = GetParam();
    Connected connected;
    // The first piece is there before the drain starts, so that the pauses
    // after it are all the drain can have waited for.
    if (!c.chunks.empty()) {
        // Sent before the clock starts. A case without pieces skips this and leaves the socket
        // silent.
        testing_support::sendAll(connected.pair.caller.get(), c.chunks.front().bytes);
    }
    const auto started = std::chrono::steady_clock::now();
    std::thread caller([&] {
        for (std::size_t i = 1; i < c.chunks.size(); ++i) {
            // Piece i waits for the pause of the piece before it: in NegotiationThenALine the
            // thread sleeps 30 ms, then sends "\r\nW\r\n". With no piece or one piece the loop
            // does not run.
            std::this_thread::sleep_for(c.chunks[i - 1].pauseAfter);
            testing_support::sendAll(connected.pair.caller.get(), c.chunks[i].bytes);
        }
    });
    // The 100 ms is the silence that ends a drain. The pauses between pieces are 30 or 40 ms, so
    // they must not end it.
    const platform::DrainResult drained = connected.connection.drainFirstLine(100ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Joined before more is sent, so that "later" cannot overtake a piece that is still to come.
    caller.join();
    EXPECT_EQ(drained.end, c.end);
    EXPECT_EQ(drained.bytes, c.swallowed);
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, c.atLeast + 1500ms);
    testing_support::sendAll(connected.pair.caller.get(), "later");
    // The marker shows errors in both directions. If "more" should stay, these 9 bytes must be
    // "morelater"; a drain that took too much leaves too few bytes, one that took too little puts
    // its leftovers in front.
    EXPECT_EQ(connected.leftInSocket(c.left.size() + 5), c.left + "later");
}

// Nine bytes without a line feed, so a drain can end on them only by silence or a cap. None of
// them is zero, so the constructor takes the whole literal.
const std::string TelnetOptions = "\xff\xfd\x01\xff\xfd\x03\xff\xfb\x18";

// A line feed ends the drain at once, even in the middle of a piece: nine option bytes plus "\r\n"
// make the 11 of NegotiationThenALine, and "W\r\n" stays. Without one, the wait starts again at
// each piece: the trickle has six pauses of 40 ms and then 100 ms of silence, about 340 ms,
// checked against 300. The bound of 90 ms for a single wait leaves some room for timer rounding.
INSTANTIATE_TEST_SUITE_P(
    Line, Drain,
    testing::Values(
        DrainCase{"LineInOnePiece", {{"abc\r\n", 0ms}}, End::Line, 5, "", 0ms},
        DrainCase{
            "BytesAfterTheLineFeedStayForTheBbs", {{"\nmore", 0ms}}, End::Line, 1, "more", 0ms},
        DrainCase{"TypedAheadLinesStayForTheBbs",
                  {{"first\r\nsecond\r\n", 0ms}},
                  End::Line,
                  7,
                  "second\r\n",
                  0ms},
        DrainCase{"NothingSentEndsAfterOneWait", {}, End::Pause, 0, "", 90ms},
        DrainCase{"NegotiationBurstIsSwallowed", {{TelnetOptions, 0ms}}, End::Pause, 9, "", 90ms},
        DrainCase{"NegotiationThenALine",
                  {{TelnetOptions, 30ms}, {"\r\nW\r\n", 0ms}},
                  End::Line,
                  11,
                  "W\r\n",
                  30ms},
        DrainCase{"TrickleWithoutLineFeed",
                  {{"a", 40ms},
                   {"b", 40ms},
                   {"c", 40ms},
                   {"d", 40ms},
                   {"e", 40ms},
                   {"f", 40ms},
                   {"g", 0ms}},
                  End::Pause,
                  7,
                  "",
                  300ms},
        DrainCase{"LineSplitOverPieces", {{"ab", 30ms}, {"c\r\nx", 0ms}}, End::Line, 5, "x", 30ms}),
    [](const testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

using Outcome = platform::ProxyHeader::Outcome;

struct RelayHeaderCase {
    const char* name;
    std::vector<Chunk> chunks;  // sent by the relay, from another thread
    Outcome outcome;
    // For a header that never ends this is what had arrived by the time limit, which is taken as
    // well.
    std::size_t taken;  // bytes taken off the socket: the header's
    std::string left;   // the caller's own, for the drain
};

class RelayHeader : public testing::TestWithParam<RelayHeaderCase> {};

// However the header arrives, exactly its bytes leave the socket, and a
// header that never ends ends the read at its time.
TEST_P(RelayHeader, TakesExactlyTheHeaderAsItArrives) {
    const RelayHeaderCase& c = GetParam();
    Connected connected;
    std::thread relay([&] {
        for (const Chunk& chunk : c.chunks) {
            testing_support::sendAll(connected.pair.caller.get(), chunk.bytes);
            // Sleeps after the last piece too, so in NeverEnds the relay stays silent for 700 ms,
            // past the 500 ms that the read is given.
            std::this_thread::sleep_for(chunk.pauseAfter);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const platform::ProxyHeaderRead read = connected.connection.readProxyHeader(500ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    relay.join();
    EXPECT_EQ(read.header.outcome, c.outcome) << read.header.problem;
    EXPECT_EQ(read.taken, c.taken);
    // The relay's stream is still open in these cases, so running out of time must not be reported
    // as its end.
    EXPECT_FALSE(read.ended);
    if (c.outcome == Outcome::Incomplete) {
        // Only the incomplete case has to use up its time; the others end as soon as the bytes
        // decide the outcome.
        EXPECT_GE(elapsed, 500ms);
    }
    testing_support::sendAll(connected.pair.caller.get(), "later");
    EXPECT_EQ(connected.leftInSocket(c.left.size() + 5), c.left + "later");
}

const std::string V1Header = "PROXY TCP4 192.0.2.7 198.51.100.1 4711 23\r\n";
// The length is given because the literal holds zero bytes: without it the string would stop after
// the first four. The first row has 16 bytes and the second 12, which makes 28.
const std::string V2Header(
    "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"
    "\xc0\x00\x02\x07\xc6\x33\x64\x01\x12\x67\x00\x17",
    28);

// The splits fall inside the header on purpose. Cutting V1Header at 17 breaks its first address
// after "192.0.", and cutting V2Header at 10 and at 20 lands in its first 16 bytes and in the 12
// after them. The piece that completes a header also carries a byte or two of the caller's, which
// the read must leave. NeverEnds takes the 11 bytes of "PROXY TCP4 ", while a text that cannot be
// a header takes none.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayHeader,
    testing::Values(
        RelayHeaderCase{"V1WithTheCallersLineInOnePiece",
                        {{V1Header + "first\r\n", 0ms}},
                        Outcome::Proxied,
                        V1Header.size(),
                        "first\r\n"},
        RelayHeaderCase{"V1OverPieces",
                        {{V1Header.substr(0, 17), 40ms}, {V1Header.substr(17) + "x", 0ms}},
                        Outcome::Proxied,
                        V1Header.size(),
                        "x"},
        RelayHeaderCase{"V2SplitInItsFixedPart",
                        {{V2Header.substr(0, 10), 40ms}, {V2Header.substr(10) + "\r\n", 0ms}},
                        Outcome::Proxied,
                        V2Header.size(),
                        "\r\n"},
        RelayHeaderCase{"V2SplitInItsAddresses",
                        {{V2Header.substr(0, 20), 40ms}, {V2Header.substr(20) + "y", 0ms}},
                        Outcome::Proxied,
                        V2Header.size(),
                        "y"},
        RelayHeaderCase{"NeverEnds", {{"PROXY TCP4 ", 700ms}}, Outcome::Incomplete, 11, ""},
        RelayHeaderCase{
            "NoHeaderTakesNothing", {{"hello\r\n", 0ms}}, Outcome::Invalid, 0, "hello\r\n"}),
    [](const testing::TestParamInfo<RelayHeaderCase>& info) { return info.param.name; });

TEST(TcpConnection, FloodWithoutLineFeedIsCapped) {
    Connected connected;
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        const std::string block(4096, 'x');
        while (!stop) {
            // MSG_DONTWAIT keeps the thread from hanging in a full socket once the drain has
            // stopped reading, which would block the join below. A failed send only pauses for a
            // millisecond and tries again.
            if (::send(connected.pair.caller.get(), block.data(), block.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const platform::DrainResult drained = connected.connection.drainFirstLine(100ms);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The thread uses the pair's descriptor, so it has to be stopped and joined before the pair is
    // destroyed.
    stop = true;
    flooder.join();
    EXPECT_EQ(drained.end, End::ByteCap);
    // The cap is exact, although the flood comes in blocks of 4096 bytes and more is waiting. No
    // limits are passed, so this also fixes the default.
    EXPECT_EQ(drained.bytes, 64u * 1024u);
    EXPECT_LT(elapsed, 3s);
}

TEST(TcpConnection, SlowFloodEndsAtTheTimeCap) {
    Connected connected;
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (!stop) {
            ::send(connected.pair.caller.get(), "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    // A byte every 20 ms never leaves 100 ms of silence, and 500 ms bring only about 25 bytes, far
    // below the byte cap. That leaves the time cap as the one thing that can end this drain.
    const platform::DrainResult drained =
        connected.connection.drainFirstLine(100ms, {64 * 1024, 500ms});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    stop = true;
    trickler.join();
    EXPECT_EQ(drained.end, End::TimeCap);
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 2s);
    // Reaching a cap ends the drain, not the connection.
    EXPECT_TRUE(connected.connection.connected());
}

TEST(TcpConnection, HangUpDuringTheReadFailsAndCloses) {
    Connected connected;
    connected.pair.caller.reset();
    EXPECT_THROW(connected.connection.drainFirstLine(100ms), ConnectionClosed);
    EXPECT_FALSE(connected.connection.connected());
    // The first failure has closed the connection, so a second read must report that instead of
    // using a descriptor number it no longer owns.
    EXPECT_THROW(connected.connection.drainFirstLine(100ms), ConnectionClosed);
}

TEST(TcpConnection, ResetDuringTheReadFailsAndCloses) {
    Connected connected;
    // Armed while the descriptor is still open; the close on the next line then sends the reset.
    testing_support::armReset(connected.pair.caller.get());
    connected.pair.caller.reset();
    EXPECT_ANY_THROW(connected.connection.drainFirstLine(100ms));
    EXPECT_FALSE(connected.connection.connected());
}

TEST(TcpConnection, WriteLineSendsTextAndCrLfThenDisconnectEndsTheStream) {
    Connected connected;
    connected.connection.writeLine("BUSY");
    // The caller reads to the end and hangs up, which ends the disconnect's wait.
    auto reading = std::async(std::launch::async, [&] {
        std::string got = testing_support::readUntilEnd(connected.pair.caller.get());
        connected.pair.caller.reset();
        return got;
    });
    connected.connection.disconnect();
    connected.connection.disconnect();  // once only; a second call does nothing
    EXPECT_FALSE(connected.connection.connected());
    EXPECT_EQ(reading.get(), "BUSY\r\n");
    EXPECT_THROW(connected.connection.writeLine("x"), ConnectionClosed);
}

// A line needs no memory: with every allocation failing (an address-space
// limit), the greeting and a BUSY still reach the caller.
TEST(TcpConnection, WriteLineNeedsNoMemory) {
    Connected connected;
    bool written = false;
    long refused = 0;
    {
        // The failure is confined to this block because the checks below allocate memory
        // themselves. The count is copied out before the object goes.
        const testing_support::AllocationFailure failing;
        try {
            connected.connection.writeLine("VornTelSrv v2.00");
            connected.connection.writeLine("BUSY");
            written = true;
        } catch (const std::bad_alloc&) {
        }
        refused = failing.refused();
    }
    EXPECT_TRUE(written);
    // Stricter than the check before it: an allocation that was refused and then worked around
    // would still count here.
    EXPECT_EQ(refused, 0);
    // 16 + 2 bytes for the first line and 4 + 2 for the second make 24.
    EXPECT_EQ(testing_support::readExactly(connected.pair.caller.get(), 24),
              "VornTelSrv v2.00\r\nBUSY\r\n");
}

// The caller typed something the BBS never read, and the BBS's last screen is
// still on its way when the server hangs up: a close with unread input would
// reset the connection and drop that screen.
TEST(TcpConnection, DisconnectWithUnreadInputStillDeliversAllThatWasWritten) {
    Connected connected;
    const int caller = connected.pair.caller.get();
    testing_support::sendAll(caller, "typed ahead");
    std::size_t written = 0;
    const std::string screen(64 * 1024, 's');
    // Writes past the connection, straight into its socket, until the kernel takes no more. send
    // then returns -1, and written holds what is under way to the caller.
    for (ssize_t n; (n = ::send(connected.serverFd, screen.data(), screen.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) {
        written += static_cast<std::size_t>(n);
    }
    ASSERT_GT(written, 0u);
    auto disconnecting = std::async(std::launch::async, [&] { connected.connection.disconnect(); });
    // The caller has not closed yet, so disconnect must still be waiting after 200 ms.
    EXPECT_EQ(disconnecting.wait_for(200ms), std::future_status::timeout)
        << "the server closed before the caller did";

    std::size_t received = 0;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::recv(caller, buffer, sizeof buffer, 0)) > 0) {
        received += static_cast<std::size_t>(n);
    }
    // 0 is an orderly end of the stream; a reset would give -1 here and lose part of the screen.
    EXPECT_EQ(n, 0) << "the stream ended with " << std::strerror(errno);
    EXPECT_EQ(received, written);
    // This close is what disconnect has been waiting for.
    connected.pair.caller.reset();
    EXPECT_EQ(disconnecting.wait_for(2s), std::future_status::ready);
}

// A caller that neither reads nor hangs up holds the server's socket no longer
// than the linger time; a stop ends the wait at once.
TEST(TcpConnection, DisconnectWaitsForTheCallerAtMostTheLingerTimeAndNotAfterAStop) {
    {
        Connected connected;
        const auto start = std::chrono::steady_clock::now();
        connected.connection.disconnect();
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, TcpConnection::LingerTime - 50ms);
        EXPECT_FALSE(connected.connection.connected());
    }
    {
        // A shorter linger of the owner's choosing (a web answer's) is the
        // whole wait, not a wait before the default one.
        Connected connected;
        auto disconnecting =
            std::async(std::launch::async, [&] { connected.connection.disconnect(300ms); });
        ASSERT_EQ(disconnecting.wait_for(250ms), std::future_status::timeout);
        // Both waits together come to LingerTime less 250 ms, so a disconnect that used the
        // default time, alone or after the 300 ms, would still be running.
        EXPECT_EQ(disconnecting.wait_for(TcpConnection::LingerTime - 500ms),
                  std::future_status::ready);
        EXPECT_FALSE(connected.connection.connected());
    }
    {
        Connected connected;
        auto disconnecting =
            std::async(std::launch::async, [&] { connected.connection.disconnect(); });
        ASSERT_EQ(disconnecting.wait_for(100ms), std::future_status::timeout);
        // Called while another thread is blocked inside disconnect on the same connection, so the
        // two must work side by side.
        connected.connection.shutdownStream();
        EXPECT_EQ(disconnecting.wait_for(1s), std::future_status::ready);
    }
}

TEST(TcpConnection, WriteToAResetCallerFails) {
    Connected connected;
    testing_support::armReset(connected.pair.caller.get());
    connected.pair.caller.reset();
    // Gives the reset time to arrive before the first write.
    std::this_thread::sleep_for(50ms);
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) {
                // Repeated because a single write may still be accepted by the kernel; the first
                // one that fails leaves the loop.
                connected.connection.writeLine("BUSY");
            }
        },
        std::system_error);
    EXPECT_FALSE(connected.connection.connected());
}

TEST(TcpConnection, ShutdownStreamWakesAPendingReadWithoutClosing) {
    Connected connected;
    auto reading = std::async(std::launch::async, [&] {
        try {
            // Both limits lie far beyond the two seconds the test waits, so only the shutdown can
            // end this read in time.
            connected.connection.drainFirstLine(10s, {64 * 1024, 20s});
            return false;
        } catch (const ConnectionClosed&) {
            // Another kind of exception is not caught; the future keeps it and throws it again at
            // get().
            return true;
        }
    });
    std::this_thread::sleep_for(50ms);
    connected.connection.shutdownStream();
    ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(reading.get());
    // The caller sees the end of its stream at once.
    EXPECT_EQ(testing_support::readUntilEnd(connected.pair.caller.get(), 2000), "");
}

TEST(TcpConnection, BindingNamesBothEnds) {
    Connected connected;
    const SocketBinding& binding = connected.connection.binding();
    // Taking the descriptor over keeps its number, so the binding made from the bare number still
    // names the right socket.
    EXPECT_EQ(binding.handle, connected.serverFd);
    EXPECT_EQ(binding.peerAddress, "127.0.0.1");
    EXPECT_EQ(binding.localAddress, "127.0.0.1");
    EXPECT_NE(binding.peerPort, 0);
    EXPECT_NE(binding.localPort, 0);
}

}  // namespace
