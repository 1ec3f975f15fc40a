/*
 * Runs a TcpListener inside the test process and calls it over loopback, with handlers and
 * callbacks that record what they saw. The listener accepts a caller, asks its admission callback,
 * greets the caller on a connection thread and then runs the handler; the tests break that path at
 * different points and check what the caller receives, what is reported and whether the next
 * caller is served. Handlers and callbacks run on the listener's threads, so shared records are
 * atomic or locked, and waitUntil bridges the gap between a caller's last byte and the end of its
 * thread.
 */
#include "platform/TcpListener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "TestSupport.h"
#include "platform/TaskBudget.h"
#include "platform/TcpConnection.h"

// posix_spawn wants the environment passed in, and POSIX leaves it to the program to declare this
// variable.
extern char** environ;

using namespace std::chrono_literals;
using platform::TcpConnection;
using platform::TcpListener;
using platform::TcpListenerOptions;
using platform::UniqueFd;
using testing_support::connectCaller;
using testing_support::readExactly;
using testing_support::streamEnds;
using testing_support::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// Lowers the soft descriptor limit to `limit` and takes every number left
// below it; the caller puts the old limit back.
std::vector<UniqueFd> takeEveryDescriptorUnder(int limit) {
    rlimit low{};
    ::getrlimit(RLIMIT_NOFILE, &low);
    // Only the soft limit changes. Lowering the hard one could not be undone without privileges.
    low.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
        throw std::system_error(errno, std::generic_category(), "setrlimit");
    }
    std::vector<UniqueFd> taken;
    // open returns the lowest free number, so the vector is filled in ascending order and its last
    // element is the highest. The loop ends when open fails and gives an invalid descriptor.
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))).valid();) {
        taken.push_back(std::move(fd));
    }
    return taken;
}

// The two lines of standardOptions as they travel, each with its CR LF: 18 + 2 = 20 bytes. The two
// have to change together.
const std::string Greeting = "VornTelSrv v2.00\r\n\r\n";

TcpListenerOptions optionsWithGreeting(std::vector<std::string> lines) {
    TcpListenerOptions options;
    // Port 0 lets the kernel choose a free port, so tests can run side by side. The real number
    // comes from localPort() after activate().
    options.port = 0;
    options.greetingLines = std::move(lines);
    return options;
}

TcpListenerOptions standardOptions() {
    return optionsWithGreeting({"VornTelSrv v2.00", ""});
}

// A greeting far larger than the socket buffers: its write blocks until the
// caller reads, so a caller that does not read stays in its greeting.
const std::string HugeLine(16 * 1024 * 1024, 'g');

// Blocks until the stream ends (the stop's shutdown or the caller's close).
void waitForStreamEnd(TcpConnection& connection) {
    // poll reports the end of a stream as readable without taking anything off the socket. Unread
    // input would wake it as well, so this suits handlers whose callers send nothing. After 20
    // seconds it gives up, so that a failing test still ends.
    pollfd waiting{connection.binding().handle, POLLIN, 0};
    ::poll(&waiting, 1, 20000);
}

struct GreetingCase {
    const char* name;
    std::vector<std::string> lines;
    std::string onTheWire;
};

class GreetingFirst : public testing::TestWithParam<GreetingCase> {};

// The handler drains the caller's line and tells the caller how many bytes it got. The 7 bytes of
// "early\r\n" come back as that count only if the listener took nothing off the socket while
// greeting.
TEST_P(GreetingFirst, ComesBeforeTheHandlerAndReadsNothing) {
    TcpListener listener(optionsWithGreeting(GetParam().lines), [](TcpConnection& connection) {
        // The caller's early bytes are still unread when the handler starts.
        const auto drained = connection.drainFirstLine(2000ms);
        connection.writeLine("handler saw " + std::to_string(drained.bytes) + " bytes");
        // A handler has to disconnect when it is done; a connection left open gets another call.
        connection.disconnect();
    });
    listener.activate();
    UniqueFd caller = connectCaller(listener.localPort());
    testing_support::sendAll(caller.get(), "early\r\n");
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()),
              GetParam().onTheWire + "handler saw 7 bytes\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GreetingFirst,
    testing::Values(GreetingCase{"LoginLineThenEmptyLine", {"VornTelSrv v2.00", ""}, Greeting},
                    GreetingCase{"NoGreeting", {}, ""},
                    GreetingCase{"SeveralLines", {"a", "b", "c"}, "a\r\nb\r\nc\r\n"}),
    [](const testing::TestParamInfo<GreetingCase>& info) { return info.param.name; });

// One caller connects and reads nothing, so its thread stays blocked in the 16 MiB greeting. Nine
// others must still get their greeting in full and be served.
TEST(TcpListener, CallerThatNeverReadsHoldsUpNoOne) {
    std::atomic<int> handlerCalls{0};
    TcpListener listener(optionsWithGreeting({HugeLine}), [&](TcpConnection& connection) {
        ++handlerCalls;
        connection.writeLine("served");
        connection.disconnect();
    });
    listener.activate();
    const std::uint16_t port = listener.localPort();

    UniqueFd silent = connectCaller(port, 4096);
    // Makes sure the silent caller has its thread before the others call.
    ASSERT_TRUE(waitUntil([&] { return listener.activeConnections() == 1; }));

    constexpr int Readers = 9;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<std::string>> received;
    for (int i = 0; i < Readers; ++i) {
        // Each task holds its own copy of the shared future and waits on it, so that the nine
        // connect at nearly the same moment when set_value comes.
        received.push_back(std::async(std::launch::async, [&, start] {
            start.wait();
            UniqueFd caller = connectCaller(port);
            return testing_support::readUntilEnd(caller.get());
        }));
    }
    go.set_value();
    for (auto& bytes : received) {
        // Compares all the bytes, so a greeting cut short or mixed with another one would show.
        EXPECT_EQ(bytes.get(), HugeLine + "\r\nserved\r\n");
    }
    // The silent caller is still inside its greeting.
    EXPECT_EQ(handlerCalls, Readers);
    EXPECT_EQ(listener.activeConnections(), 1u);

    // A true result means the blocked greeting was ended too, and the next check shows that its
    // caller never got to a handler.
    EXPECT_TRUE(listener.stop());
    EXPECT_EQ(handlerCalls, Readers);
}

// The listener tells of such a caller (for the log), naming it by its address.
TEST(TcpListener, CallerResetDuringGreetingGetsNoHandlerAndDelaysNoStop) {
    std::atomic<int> handlerCalls{0};
    // The callback adds to the list on a thread of the listener while the test reads it on its
    // own.
    std::mutex goneLock;
    std::vector<std::string> gone;
    TcpListenerOptions options = optionsWithGreeting({HugeLine});
    // Set before the options are moved into the listener. It captures locals declared above the
    // listener, which are therefore destroyed after it.
    options.onGoneBeforeGreeting = [&](const platform::SocketBinding& binding) {
        std::lock_guard hold(goneLock);
        gone.push_back(binding.peerAddress + ":" + std::to_string(binding.peerPort));
    };
    TcpListener listener(std::move(options), [&](TcpConnection& connection) {
        ++handlerCalls;
        connection.disconnect();
    });
    listener.activate();
    std::string callerAddress;
    {
        UniqueFd caller = connectCaller(listener.localPort(), 4096);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(caller.get(), reinterpret_cast<sockaddr*>(&address), &length);
        // The caller's own end of the connection is the peer that the listener sees, so this is
        // the name the callback has to report. It is kept outside the block because the descriptor
        // is closed at the block's end.
        callerAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        ASSERT_TRUE(waitUntil([&] { return listener.activeConnections() == 1; }));
        std::this_thread::sleep_for(50ms);  // let the greeting fill the socket
        // Only arms the reset; it is sent when caller goes out of scope on the next line.
        testing_support::armReset(caller.get());
    }
    EXPECT_TRUE(waitUntil([&] { return listener.activeConnections() == 0; }));
    EXPECT_EQ(handlerCalls, 0);
    {
        std::lock_guard hold(goneLock);
        // Exactly one entry: the caller is reported once, not once for each greeting line or
        // failed write.
        EXPECT_EQ(gone, std::vector<std::string>{callerAddress});
    }

    const auto started = Clock::now();
    EXPECT_TRUE(listener.stop());
    // The caller's thread is already gone, so the stop has nothing to wait out beyond its own
    // check.
    EXPECT_LT(Clock::now() - started, 1500ms);
}

// What the handler does on its first call; later calls write a line and disconnect.
enum class FirstCall {
    Disconnects,
    ReturnsOpen,
    ThrowsReset,
    ThrowsAborted,
    ThrowsOtherSocketError,
    ThrowsClosed,
    ThrowsOtherError
};

// What one caller sees and how often the handler runs for it, depending on how the first call
// ends.
struct OutcomeCase {
    const char* name;
    FirstCall firstCall;
    int calls;
    std::string afterGreeting;
};

class HandlerOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(HandlerOutcome, DecidesWhetherTheHandlerRunsAgain) {
    const OutcomeCase& c = GetParam();
    std::atomic<int> calls{0};
    TcpListener listener(standardOptions(), [&](TcpConnection& connection) {
        // There is one caller per listener, so this count is also the number of calls for its
        // connection.
        const int call = ++calls;
        if (call == 1) {
            switch (c.firstCall) {
                case FirstCall::Disconnects:
                    break;
                case FirstCall::ReturnsOpen:
                    // Returns without disconnecting, so the connection is still open when the
                    // listener gets control back.
                    return;
                case FirstCall::ThrowsReset:
                    // The errors in this switch are made up and the socket itself stays intact.
                    // That is why a second call, where there is one, can still write to the
                    // caller.
                    throw std::system_error(ECONNRESET, std::system_category(), "recv");
                case FirstCall::ThrowsAborted:
                    throw std::system_error(ECONNABORTED, std::system_category(), "send");
                case FirstCall::ThrowsOtherSocketError:
                    throw std::system_error(EBADF, std::system_category(), "send");
                case FirstCall::ThrowsClosed:
                    throw platform::ConnectionClosed("closed");
                case FirstCall::ThrowsOtherError:
                    throw std::runtime_error("handler failed");
            }
        }
        connection.writeLine("call " + std::to_string(call));
        connection.disconnect();
    });
    listener.activate();
    UniqueFd caller = connectCaller(listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + c.afterGreeting);
    // Counted only after the connection's thread has gone; before that another call could still
    // come.
    EXPECT_TRUE(waitUntil([&] { return listener.activeConnections() == 0; }));
    EXPECT_EQ(calls, c.calls);
}

// The rule behind the cases: a connection still open after a call gets another one. ECONNRESET,
// ECONNABORTED and an exception that is no socket error close it instead, so the caller sees the
// greeting and then the end. Other socket errors and ConnectionClosed are dropped, and since the
// connection is in fact open, "call 2" follows.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HandlerOutcome,
    testing::Values(OutcomeCase{"DisconnectedRunsOnce", FirstCall::Disconnects, 1, "call 1\r\n"},
                    OutcomeCase{"LeftOpenRunsAgain", FirstCall::ReturnsOpen, 2, "call 2\r\n"},
                    OutcomeCase{"ResetClosesWithoutAnotherCall", FirstCall::ThrowsReset, 1, ""},
                    OutcomeCase{"AbortClosesWithoutAnotherCall", FirstCall::ThrowsAborted, 1, ""},
                    OutcomeCase{"OtherSocketErrorIsDropped", FirstCall::ThrowsOtherSocketError, 2,
                                "call 2\r\n"},
                    OutcomeCase{"ClosedConnectionErrorIsDropped", FirstCall::ThrowsClosed, 2,
                                "call 2\r\n"},
                    OutcomeCase{"OtherErrorCloses", FirstCall::ThrowsOtherError, 1, ""}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST(TcpListener, EveryConnectionGetsItsOwnSingleHandlerCall) {
    std::mutex lock;
    std::vector<std::pair<std::uint16_t, std::thread::id>> calls;
    TcpListener listener(standardOptions(), [&](TcpConnection& connection) {
        {
            std::lock_guard guard(lock);
            calls.emplace_back(connection.binding().peerPort, std::this_thread::get_id());
        }
        connection.disconnect();
    });
    listener.activate();
    std::vector<std::uint16_t> callerPorts;
    for (int i = 0; i < 5; ++i) {
        UniqueFd caller = connectCaller(listener.localPort());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(caller.get(), reinterpret_cast<sockaddr*>(&address), &length);
        callerPorts.push_back(ntohs(address.sin_port));
        // Reads to the end before the next caller connects. The handler has then run for this one,
        // which keeps the calls in the order of the callers and lets the two lists be compared by
        // index.
        EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting);
    }
    EXPECT_TRUE(waitUntil([&] { return listener.activeConnections() == 0; }));
    std::lock_guard guard(lock);
    // An assertion that stops the test, because the loop below uses one index for both lists.
    ASSERT_EQ(calls.size(), callerPorts.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].first, callerPorts[i]);
    }
}

// A caller the admission refuses is closed on the accepting thread: not a byte,
// no connection thread, no handler; the others are served as ever.
TEST(TcpListener, ARefusedCallerIsClosedUnansweredWithoutAThread) {
    std::mutex lock;
    std::vector<std::string> asked;
    std::atomic<int> handled{0};
    // Starts at -1 so that an admission that was never asked differs from one that found no
    // threads.
    std::atomic<int> threadsAtAdmit{-1};
    TcpListenerOptions options = standardOptions();
    // The callback needs the listener, which does not exist yet while the options are filled in.
    // The pointer is set before activate(), and no caller can be asked about before that.
    TcpListener* self = nullptr;
    options.admit = [&](const platform::SocketBinding& caller) {
        std::lock_guard guard(lock);
        asked.push_back(caller.peerAddress);
        threadsAtAdmit = static_cast<int>(self->activeConnections());
        return caller.peerAddress != "127.0.0.2";
    };
    TcpListener listener(options, [&](TcpConnection& connection) {
        ++handled;
        connection.disconnect();
    });
    self = &listener;
    listener.activate();
    UniqueFd refused = testing_support::connectCallerFrom("127.0.0.2", listener.localPort());
    EXPECT_TRUE(testing_support::endsUnanswered(refused.get()));
    // Read before the second caller connects, since its admission overwrites the value.
    EXPECT_EQ(threadsAtAdmit, 0);
    UniqueFd served = testing_support::connectCallerFrom("127.0.0.3", listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(served.get()), Greeting);
    EXPECT_TRUE(waitUntil([&] { return listener.activeConnections() == 0; }));
    EXPECT_EQ(handled, 1);
    std::lock_guard guard(lock);
    // Each caller is asked about once, in the order of arrival, including the one that is refused.
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

TEST(TcpListener, AnAdmissionThatThrowsRefusesAndAcceptingGoesOn) {
    std::atomic<int> calls{0};
    TcpListenerOptions options = standardOptions();
    options.admit = [&](const platform::SocketBinding&) -> bool {
        // Only the first question throws. If the exception left the accepting thread, the second
        // caller would not be served.
        if (calls++ == 0) {
            throw std::runtime_error("no decision");
        }
        return true;
    };
    TcpListener listener(options, [](TcpConnection& connection) { connection.disconnect(); });
    listener.activate();
    UniqueFd first = connectCaller(listener.localPort());
    EXPECT_TRUE(testing_support::endsUnanswered(first.get()));
    UniqueFd second = connectCaller(listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(second.get()), Greeting);
}

// A caller that resets while still queued is gone, but accept still names it,
// so that a defence counts it by its address.
TEST(TcpListener, ACallerThatResetBeforeItsAcceptIsStillNamed) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex lock;
    std::vector<std::string> asked;
    TcpListenerOptions options = standardOptions();
    options.admit = [&](const platform::SocketBinding& caller) {
        std::size_t count;
        {
            std::lock_guard guard(lock);
            asked.push_back(caller.peerAddress + ":" + std::to_string(caller.peerPort));
            // Copied under the lock because the wait below happens without it. The test looks at
            // the list under the same lock, so waiting with it held would block both sides.
            count = asked.size();
        }
        if (count == 1) {
            released.wait();  // holds the accepting thread while the second caller resets
        }
        return false;
    };
    TcpListener listener(options, [](TcpConnection& connection) { connection.disconnect(); });
    listener.activate();
    UniqueFd first = testing_support::connectCallerFrom("127.0.0.2", listener.localPort());
    // From here on the accepting thread is known to be busy with the first caller, so the second
    // can only queue.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(lock);
        return asked.size() == 1;
    }));
    UniqueFd second = testing_support::connectCallerFrom("127.0.0.3", listener.localPort());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(second.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // Taken before the reset, as the socket's address cannot be asked for once it is closed.
    const std::string secondName = "127.0.0.3:" + std::to_string(ntohs(address.sin_port));
    testing_support::armReset(second.get());
    second.reset();
    // Must come after the reset, or the second caller could be accepted while it is still
    // connected.
    release.set_value();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(lock);
        return asked.size() == 2;
    }));
    std::lock_guard guard(lock);
    EXPECT_EQ(asked[1], secondName);
}

TEST(TcpListener, StopWithoutCallersTakesOneCheckAndFreesThePort) {
    TcpListener listener(standardOptions(),
                         [](TcpConnection& connection) { connection.disconnect(); });
    listener.activate();
    const std::uint16_t port = listener.localPort();

    const auto started = Clock::now();
    EXPECT_TRUE(listener.stop());
    const auto elapsed = Clock::now() - started;
    // Even with nobody connected the stop waits until its first check, about 250 ms after it
    // began. The upper bound leaves room for a busy machine.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_FALSE(listener.active());

    // Free for anyone, even without address reuse: a bind to one address of
    // its own conflicts with a listener left on every address, but not with
    // another test's connection that the kernel has given the port since.
    UniqueFd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7ffffffe);  // 127.255.255.254
    address.sin_port = htons(port);
    EXPECT_EQ(::bind(plain.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
}

struct StopCase {
    const char* name;
    std::chrono::milliseconds handlerLingers;  // after its stream has ended
};

class StopWithCallers : public testing::TestWithParam<StopCase> {};

TEST_P(StopWithCallers, EndsEveryStreamAtOnceAndReturnsAtTheNextCheck) {
    constexpr int Callers = 3;
    // Time the handler goes on for after its stream has ended, which stands for the clean-up of a
    // real one.
    const auto linger = GetParam().handlerLingers;
    std::atomic<int> inHandler{0};
    std::mutex lock;
    Clock::time_point lastHandlerEnd{};
    TcpListener listener(standardOptions(), [&](TcpConnection& connection) {
        ++inHandler;
        waitForStreamEnd(connection);
        std::this_thread::sleep_for(linger);
        {
            std::lock_guard guard(lock);
            // Three handlers end at different times; the latest is the one the stop has to wait
            // for.
            lastHandlerEnd = std::max(lastHandlerEnd, Clock::now());
        }
        connection.disconnect();
    });
    listener.activate();

    std::vector<UniqueFd> callers;
    for (int i = 0; i < Callers; ++i) {
        callers.push_back(connectCaller(listener.localPort()));
        // Reading the greeting here leaves the stream empty, so that later only its end is left
        // for the watchers to see.
        EXPECT_EQ(readExactly(callers.back().get(), Greeting.size()), Greeting);
    }
    // All three handlers must be waiting for the end of their streams before the stop begins;
    // otherwise it could meet a caller that is still being greeted.
    ASSERT_TRUE(waitUntil([&] { return inHandler == Callers; }));

    std::vector<std::future<Clock::time_point>> streamEnded;
    for (auto& caller : callers) {
        // One thread per caller, so that each end is timed when it happens and not when the test
        // gets round to it. The callers are declared before the futures, so the descriptors stay
        // open until the watchers are done.
        streamEnded.push_back(std::async(std::launch::async, [fd = caller.get()] {
            // A stream that does not end in ten seconds counts as ending at the latest possible
            // time, which fails the bound below without a special case.
            return streamEnds(fd, 10000) ? Clock::now() : Clock::time_point::max();
        }));
    }
    const auto started = Clock::now();
    EXPECT_TRUE(listener.stop());
    const auto returned = Clock::now();

    for (auto& ended : streamEnded) {
        const auto at = ended.get();
        EXPECT_LT(at - started, 1000ms);
        // Checked only with a long linger. When handlers end at once, a watcher may note the time
        // after its handler has already finished, and the order would say nothing.
        if (linger >= 500ms) {
            // Before the handler let go of its connection.
            EXPECT_LT(at, lastHandlerEnd);
        }
    }
    EXPECT_GE(returned - started, 250ms);
    EXPECT_GE(returned, lastHandlerEnd);
    // One interval of 250 ms between checks and 750 ms for a slow machine.
    EXPECT_LT(returned - lastHandlerEnd, 250ms + 750ms);
    EXPECT_EQ(listener.activeConnections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Handlers, StopWithCallers,
                         testing::Values(StopCase{"EndAtOnce", 0ms},
                                         StopCase{"LingerPastTwoChecks", 600ms}),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return info.param.name;
                         });

// The handler ignores the end of its stream and waits for the test. stop() has to give up and say
// so, and the thread must then be able to finish after the listener has been destroyed.
TEST(TcpListener, StopThatRunsOutOfTimeSaysSoAndLeavesTheThreadSafe) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto handlerState = std::make_shared<int>(0);
    // Watches the handler's state without keeping it alive, which shows when the last copy of the
    // handler is gone.
    std::weak_ptr<int> stateWatch = handlerState;
    std::atomic<bool> entered{false};

    auto options = standardOptions();
    options.terminateWait = 1000ms;
    auto listener = std::make_unique<TcpListener>(
        options, [&entered, released, handlerState](TcpConnection& connection) {
            entered = true;
            released.wait();
            connection.disconnect();
        });
    // Gives up the test's own share, so that only the handler keeps the state alive.
    handlerState.reset();
    listener->activate();
    UniqueFd caller = connectCaller(listener->localPort());
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));

    const auto started = Clock::now();
    EXPECT_FALSE(listener->stop());
    const auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, 1000ms);
    EXPECT_LT(elapsed, 3000ms);
    // The stream is ended although the thread is not: the caller does not have to wait for a
    // handler that is stuck.
    EXPECT_TRUE(streamEnds(caller.get(), 1000));
    EXPECT_EQ(listener->activeConnections(), 1u);

    // The order is the point of the test: the listener is destroyed while its thread still sits in
    // the handler, and only then may that thread go on.
    listener.reset();
    release->set_value();
    // The thread finishes against state that outlived the listener, then lets it go.
    EXPECT_TRUE(waitUntil([&] { return stateWatch.expired(); }));
}

// Who already holds the port: another TcpListener, or a bare socket with or without SO_REUSEADDR.
enum class Occupant { OurListener, ForeignWithReuse, ForeignPlain };

struct UsedPortCase {
    const char* name;
    Occupant occupant;
};

class UsedPort : public testing::TestWithParam<UsedPortCase> {};

TEST_P(UsedPort, SecondListenerFailsToActivate) {
    // Built in all cases but activated only in one; without activate() it takes no port.
    TcpListener first(standardOptions(),
                      [](TcpConnection& connection) { connection.disconnect(); });
    UniqueFd foreign;
    std::uint16_t port = 0;
    if (GetParam().occupant == Occupant::OurListener) {
        first.activate();
        port = first.localPort();
    } else {
        foreign.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        if (GetParam().occupant == Occupant::ForeignWithReuse) {
            ::setsockopt(foreign.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(foreign.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Listening matters here: on Linux two sockets that both set SO_REUSEADDR can share a port
        // while neither listens, but not once one of them does.
        ASSERT_EQ(::listen(foreign.get(), 4), 0);
        ::getsockname(foreign.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }

    auto options = standardOptions();
    options.port = port;
    TcpListener second(options, [](TcpConnection& connection) { connection.disconnect(); });
    try {
        second.activate();
        ADD_FAILURE() << "activated on a port in use";
    } catch (const std::system_error& error) {
        // The error code must survive in the exception, so that whoever starts the listener can
        // tell a used port from other failures.
        EXPECT_EQ(error.code().value(), EADDRINUSE);
    }
    EXPECT_FALSE(second.active());
    // A failed start leaves nothing behind: the listener is inactive and has no port number, not
    // even the one it was asked for.
    EXPECT_EQ(second.localPort(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, UsedPort,
    testing::Values(UsedPortCase{"OurListener", Occupant::OurListener},
                    UsedPortCase{"ForeignWithReuse", Occupant::ForeignWithReuse},
                    UsedPortCase{"ForeignPlain", Occupant::ForeignPlain}),
    [](const testing::TestParamInfo<UsedPortCase>& info) { return info.param.name; });

// Local addresses ("0100007F:0017" style) of listening sockets in a /proc/net table.
std::vector<std::string> listeningAddresses(const char* table, std::uint16_t port) {
    // A table that cannot be opened gives an empty list, so a kernel without IPv6 counts as having
    // no IPv6 listener.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::string> found;
    char portHex[8];
    // The table writes ports as four upper-case hex digits: port 23 becomes ":0017". With the
    // closing zero that is 6 characters, within the 8.
    std::snprintf(portHex, sizeof portHex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket; connections that use the same local port have other
        // states and are left out.
        if (state == "0A" && local.size() > 5 && local.ends_with(portHex)) {
            // Cuts off the colon and the four digits: "00000000:0017" leaves "00000000".
            found.push_back(local.substr(0, local.size() - 5));
        }
    }
    return found;
}

TEST(TcpListener, ListensOnEveryIpv4AddressAndNotOnIpv6) {
    TcpListener listener(standardOptions(),
                         [](TcpConnection& connection) { connection.disconnect(); });
    listener.activate();
    const std::uint16_t port = listener.localPort();

    // A single entry of zeros is one socket bound to every IPv4 address. A second socket or one
    // bound to a single address would change the list.
    EXPECT_EQ(listeningAddresses("/proc/net/tcp", port), std::vector<std::string>{"00000000"});
    EXPECT_TRUE(listeningAddresses("/proc/net/tcp6", port).empty());

    // Any address of the loopback net reaches it, not only 127.0.0.1.
    UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000002);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(other.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(testing_support::readUntilEnd(other.get()), Greeting);

    UniqueFd six(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Where the system has no IPv6 there is no such socket, and nothing to try.
    if (six.valid()) {
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_addr = in6addr_loopback;
        address6.sin6_port = htons(port);
        EXPECT_NE(::connect(six.get(), reinterpret_cast<sockaddr*>(&address6), sizeof address6), 0);
    }
}

TEST(TcpListener, ActivatingOrStoppingTwiceIsHarmless) {
    TcpListener listener(standardOptions(),
                         [](TcpConnection& connection) { connection.disconnect(); });
    // Stopping a listener that never ran counts as success, so an owner can call stop() without
    // keeping track of its state.
    EXPECT_TRUE(listener.stop());  // never active
    listener.activate();
    const std::uint16_t port = listener.localPort();
    listener.activate();
    // The second activate() leaves the running socket alone. A restart would have asked the kernel
    // for a new port.
    EXPECT_EQ(listener.localPort(), port);
    {
        UniqueFd caller = connectCaller(port);
        EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting);
    }
    EXPECT_TRUE(listener.stop());
    const auto started = Clock::now();
    EXPECT_TRUE(listener.stop());
    // Shorter than one check interval, so the second stop returns without waiting at all.
    EXPECT_LT(Clock::now() - started, 250ms);
    EXPECT_FALSE(listener.active());

    listener.activate();  // a later run listens again
    // The port is asked for again because the options say 0, and a new run may be given another
    // number.
    UniqueFd caller = connectCaller(listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting);
}

double processCpuSeconds() {
    // User and system time of the whole process, summed over its threads, so it includes the
    // listener's accepting thread.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a listener reported through its callbacks, one line each: the
// shortage and the caller's address, or the errno of a failed accept.
class Reports {
public:
    void add(std::string line) {
        std::lock_guard hold(lock_);
        lines_.push_back(std::move(line));
    }
    bool waitFor(const std::string& line) {
        // Reports come from the listener's threads and may arrive after the caller has seen its
        // answer, so this polls. The lock is taken for each look and released in between, which
        // lets add() get in. The line has to match as a whole.
        return waitUntil(
            [&] {
                std::lock_guard hold(lock_);
                return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
            },
            10s);
    }
    // Text for failure messages, so that a report that did not match can be seen.
    std::string all() {
        std::lock_guard hold(lock_);
        std::string text;
        for (const std::string& line : lines_) {
            text += line + "\n";
        }
        return text;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

TcpListenerOptions refusingOptions(Reports* reports = nullptr) {
    TcpListenerOptions options = standardOptions();
    // Sent after the greeting to a caller that cannot be served.
    options.refusalLine = "BUSY";
    if (reports != nullptr) {
        // Holds the bare pointer, so the Reports object must be declared before the listener and
        // outlive it. Without one the callbacks stay unset.
        options.onTurnedAway = [reports](const platform::SocketBinding& binding,
                                         const char* shortage) {
            reports->add(std::string(shortage) + " " + binding.peerAddress + ":" +
                         std::to_string(binding.peerPort));
        };
        options.onAcceptFailed = [reports](int error) {
            reports->add("accept-failed " + std::to_string(error));
        };
    }
    return options;
}

// Serves with a line, then holds the caller (and its descriptor) until the end.
void serveAndHold(TcpConnection& connection) {
    connection.writeLine("served");
    waitForStreamEnd(connection);
    connection.disconnect();
}

// The test and the listener share one process and therefore one descriptor limit. Callers are
// connected while no number is free; they must still be told BUSY, the accepting thread must not
// spin, and service must come back once descriptors do.
TEST(TcpListener, OutOfDescriptorsCallersAreToldBusyAndNothingSpins) {
    Reports reports;
    TcpListener listener(refusingOptions(&reports), serveAndHold);
    listener.activate();
    // Takes a socket that exists already, because connectCaller would need a new descriptor, and
    // there is none during the shortage.
    const auto connectTo = [&](const UniqueFd& caller) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener.localPort());
        return ::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    };
    {
        // Served before the limit; this also lets a sanitizer runtime do its
        // first-time checks of this path while it still has descriptors.
        UniqueFd first = connectCaller(listener.localPort());
        // The 20 bytes of the greeting and the 8 of "served\r\n".
        EXPECT_EQ(testing_support::readExactly(first.get(), Greeting.size() + 8),
                  Greeting + "served\r\n");
    }
    // Its descriptor is closed before the limit comes.
    ASSERT_TRUE(waitUntil([&] { return listener.activeConnections() == 0; }));
    // Sockets made while there are descriptors; connected once there are none.
    UniqueFd early(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd later(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fills the numbers below the new limit, including gaps between those in use, so that the next
    // open or accept anywhere in the process fails.
    std::vector<UniqueFd> filler = takeEveryDescriptorUnder(later.get() + 64);

    // The one descriptor an accept may still hold from before goes to the
    // first caller, who is served and keeps it; the next finds none.
    ASSERT_EQ(connectTo(early), 0);
    // Four bytes past the greeting are enough to tell the two possible answers apart, "serv" and
    // "BUSY", and both are as long as that.
    const std::string first = testing_support::readExactly(early.get(), Greeting.size() + 4);
    EXPECT_TRUE(first == Greeting + "serv" || first == Greeting + "BUSY") << first;
    ASSERT_EQ(connectTo(refused), 0);
    EXPECT_EQ(testing_support::readUntilEnd(refused.get()), Greeting + "BUSY\r\n");
    EXPECT_TRUE(reports.waitFor("descriptors " + testing_support::localAddressOf(refused.get())))
        << reports.all();
    // The failed accept is reported as well as the caller, with EMFILE as its reason.
    EXPECT_TRUE(reports.waitFor("accept-failed " + std::to_string(EMFILE))) << reports.all();

    // Nobody calls: the accepting thread waits; a retry loop would burn a core.
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    // A thread that retried without waiting would use close to a full second of processor time in
    // this second.
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.5);

    // Frees the numbers and then lifts the limit. The listener is not told and has to recover by
    // itself when the next caller comes.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connectTo(later), 0);
    EXPECT_EQ(testing_support::readExactly(later.get(), Greeting.size() + 8),
              Greeting + "served\r\n");
    EXPECT_TRUE(listener.stop());
}

// Whether a thread of this process waits in accept. Asked of another program,
// which has descriptors to read /proc with while this process has none; a
// spawn itself takes none here.
// In accept, or in the poll before it over the listening sockets.
bool aThreadWaitsForACaller() {
    // wchan names the kernel function a thread sleeps in. The process number is written into the
    // command here because the shell has one of its own, and -s silences errors about threads that
    // end during the search.
    const std::string script = "grep -qsE '^(inet_csk_accept|do_sys_poll)$' /proc/" +
                               std::to_string(::getpid()) + "/task/*/wchan";
    // argv takes pointers to writable characters, so the words are copied into local arrays
    // instead of pointing at literals.
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string command = script;
    char* argv[] = {sh, dashC, command.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        // A spawn that fails counts as "not yet", and the caller's waitUntil asks again.
        return false;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // grep exits with 0 only if one of the threads matched.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A caller accepted while the last free number was the highest must not stay
// there, where a BBS could not be started for it (a start needs a descriptor
// above it).
TEST(TcpListener, ACallerAcceptedInAShortageMovesToTheLowestFreeNumber) {
    {
        // Started once before the limit, so that a sanitizer runtime does its
        // first-time checks of this path while it still has descriptors.
        TcpListener first(refusingOptions(),
                          [](TcpConnection& connection) { connection.disconnect(); });
        first.activate();
        EXPECT_TRUE(first.stop());
    }
    std::atomic<int> handle{-1};
    TcpListener listener(refusingOptions(), [&](TcpConnection& connection) {
        // Stored before the disconnect, so the value is there by the time the caller has read to
        // the end.
        handle = connection.binding().handle;
        connection.disconnect();
    });
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Made before the shortage, since no descriptor is left for it afterwards.
    UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::vector<UniqueFd> filler = takeEveryDescriptorUnder(caller.get() + 32);
    // The three highest numbers go to the listening socket and its two spares;
    // then there is none while the listener waits for its caller.
    const int highest = filler.back().get();
    // Frees exactly the three numbers the listener needs to start. The vector is in ascending
    // order, so the last three are the highest.
    filler.pop_back();
    filler.pop_back();
    filler.pop_back();
    listener.activate();
    // The descriptors must stay scarce until the listener waits for its caller; freeing them
    // earlier would let it take a low number from the start and prove nothing.
    EXPECT_TRUE(waitUntil([&] { return aThreadWaitsForACaller(); }));

    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener.localPort());
    ASSERT_EQ(::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting);
    // If the highest number was 50, the listener took 48 to 50, and a caller at 48 or above has
    // not been moved down. The low numbers were freed before the call, so there was room.
    EXPECT_LT(handle, highest - 2);
}

TEST(TcpListener, CallersWhoseThreadCannotStartAreToldBusy) {
    Reports reports;
    TcpListenerOptions options = refusingOptions(&reports);
    // Written as size_t because an int cannot be shifted that far. The thread's stack cannot be
    // mapped, so starting the thread fails for each caller.
    options.threadStackSize = std::size_t{1} << 47;  // more address space than a process has
    std::atomic<int> calls{0};
    TcpListener listener(options, [&](TcpConnection& connection) {
        ++calls;
        connection.disconnect();
    });
    listener.activate();
    UniqueFd first = connectCaller(listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(first.get()), Greeting + "BUSY\r\n");
    // The second caller shows that a failed start does not end the accepting.
    UniqueFd second = connectCaller(listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(second.get()), Greeting + "BUSY\r\n");
    EXPECT_EQ(calls, 0);
    // A thread that did not start must not be counted, or a later stop would wait for it.
    EXPECT_EQ(listener.activeConnections(), 0u);
    // Each is reported; summarising a storm is the reader's business.
    EXPECT_TRUE(reports.waitFor("threads " + testing_support::localAddressOf(first.get())))
        << reports.all();
    EXPECT_TRUE(reports.waitFor("threads " + testing_support::localAddressOf(second.get())))
        << reports.all();
}

// A machine where our user may run `userTasks` tasks, and we run one.
std::shared_ptr<platform::TaskBudget> budgetFor(const testing_support::TemporaryDirectory& dir,
                                                long userTasks) {
    // Builds a small /proc for the budget to read, so the result does not depend on the machine
    // the test runs on. The directory must outlive the budget, whose options point into it.
    const auto proc = dir.path() / "proc";
    std::filesystem::create_directories(proc / "7");
    // A relative link, like the kernel's own: proc/self leads to proc/7, the process that stands
    // for ours.
    std::filesystem::create_directory_symlink("7", proc / "self");
    testing_support::WriteBytes((proc / "7/status").string(),
                                "PPid:\t1\nUid:\t1000\t1000\t1000\t1000\nThreads:\t1\n");
    platform::TaskBudgetOptions options;
    options.procRoot = proc.string();
    // This directory is named but not created, so no limit can be read from it and the user's
    // limit decides.
    options.cgroupRoot = (dir.path() / "cgroup").string();
    options.userTaskLimit = userTasks;
    return std::make_shared<platform::TaskBudget>(options);
}

TEST(TcpListener, ACallerWithoutRoomUnderTheTaskLimitsIsToldBusy) {
    Reports reports;
    testing_support::TemporaryDirectory dir;
    TcpListenerOptions options = refusingOptions(&reports);
    // The same budget object is seen by the listener and, through options, by the test.
    options.taskBudget = budgetFor(dir, 10);  // below the reserve
    std::atomic<int> calls{0};
    TcpListener listener(options, [&](TcpConnection& connection) {
        ++calls;
        connection.disconnect();
    });
    listener.activate();
    UniqueFd caller = connectCaller(listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "BUSY\r\n");
    EXPECT_EQ(calls, 0);
    // A caller who was turned away must leave nothing reserved, or refusals would slowly use up
    // the room.
    EXPECT_EQ(options.taskBudget->reservedProcesses(), 0);
    EXPECT_TRUE(reports.waitFor("tasks " + testing_support::localAddressOf(caller.get())))
        << reports.all();
}

TEST(TcpListener, ACallersRoomUnderTheTaskLimitsIsHeldWhileItIsServed) {
    testing_support::TemporaryDirectory dir;
    TcpListenerOptions options = refusingOptions();
    options.taskBudget = budgetFor(dir, 1000);
    // With a limit of 1000 and one task running there is plenty of room, so the caller is served
    // and two processes are set aside for it.
    options.processesPerCaller = 2;
    std::atomic<long> heldMeanwhile{-1};
    TcpListener listener(options, [&](TcpConnection& connection) {
        // Read inside the handler, the only time the reservation is sure to be held; -1 would mean
        // that the handler never ran.
        heldMeanwhile = options.taskBudget->reservedProcesses();
        connection.writeLine("served");
        connection.disconnect();
    });
    listener.activate();
    UniqueFd caller = connectCaller(listener.localPort());
    EXPECT_EQ(testing_support::readUntilEnd(caller.get()), Greeting + "served\r\n");
    EXPECT_EQ(heldMeanwhile, 2);
    // The room is given back after the handler, which may be later than the moment the caller sees
    // the end of its stream, so this waits.
    EXPECT_TRUE(waitUntil([&] { return options.taskBudget->reservedProcesses() == 0; }));
}

}  // namespace
