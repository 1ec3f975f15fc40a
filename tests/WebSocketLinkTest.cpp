/*
 * Drives the server's end of a WebSocket against a hand-made client over a loopback socket pair. A
 * test opens the link with a subprotocol, writes raw frames to the caller's side or queues bytes
 * with Send, and then pumps: PumpUntil polls the server's socket and calls Read and Write until a
 * condition holds. Results show in the link's own state and in the frames that arrive at the
 * caller's socket. Nothing moves unless the test pumps, so where the caller must read while the
 * link writes, a second thread does the reading.
 */
#include "web/WebSocketLink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Callers.h"
#include "LoopbackPair.h"
#include "WebSocketClient.h"

using namespace std::string_literals;

namespace {

using testing_support::clientFrame;
using testing_support::closePayload;
using web::TSubprotocol;

constexpr std::uint8_t Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9,
                       Pong = 0xa;

// The server's end of a WebSocket on one side of a loopback pair, the
// client's raw socket on the other.
class Link : public testing::Test {
protected:
    void Open(TSubprotocol protocol) {
        // A second call in one test replaces both the sockets and the link, which gives a fresh
        // connection. The server's side is made non-blocking so that a Read or Write with nothing
        // to do returns, and PumpUntil can keep to its deadline.
        pair = testing_support::LoopbackPair::open();
        ::fcntl(pair.server.get(), F_SETFL, O_NONBLOCK);
        link.emplace(pair.server.get(), protocol);
    }

    // Runs the link as its owner would until done() or the time is up.
    template <typename Done>
    bool PumpUntil(Done done, int timeoutMs = 3000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            // The link's wishes are asked anew in each round, since they change with what it has
            // read and queued. The 20 ms limit on the poll lets done() be tried again even when
            // the socket is quiet.
            const short events = static_cast<short>((link->WantsRead() ? POLLIN : 0) |
                                                    (link->WantsWrite() ? POLLOUT : 0));
            pollfd waiting{pair.server.get(), events, 0};
            ::poll(&waiting, 1, 20);
            // poll reports POLLHUP and POLLERR without being asked, so the link also learns of a
            // lost connection while it does not want to read.
            if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                link->Read();
            }
            // Asked again after Read, which may have queued a pong or a close. Write is tried
            // without waiting for POLLOUT; the non-blocking socket makes that harmless when it is
            // full.
            if (link->WantsWrite()) {
                link->Write();
            }
        }
        return true;
    }

    static bool Readable(int fd) {
        // A timeout of 0 just looks and does not wait. The end of the stream counts as readable
        // too.
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

    std::string Sent(const std::string& frames) {
        testing_support::sendAll(pair.caller.get(), frames);
        return frames;
    }

    // Declared before the link so that it is destroyed after it: the link works on a descriptor
    // that the pair holds.
    testing_support::LoopbackPair pair;
    std::optional<web::TWebSocketLink> link;
};

struct FrameCase {
    const char* name;
    TSubprotocol protocol;
    std::string frames;       // what the client sends
    std::string inbound;      // what the BBS is to get
    std::uint16_t closeCode;  // the close the server answers with; 0: none, the link stays up
};

class LinkFrames : public Link, public testing::WithParamInterface<FrameCase> {};

TEST_P(LinkFrames, DataReachesTheBbsAndBadFramesCloseAsRfc6455Says) {
    Open(GetParam().protocol);
    Sent(GetParam().frames);
    if (GetParam().closeCode == 0) {
        // Waiting for the size and then comparing the content makes wrong bytes fail at once with
        // a readable difference, instead of running into the timeout.
        ASSERT_TRUE(PumpUntil([&] { return link->Inbound().size() >= GetParam().inbound.size(); }));
        EXPECT_EQ(link->Inbound(), GetParam().inbound);
        EXPECT_FALSE(link->InputEnded());
        return;
    }
    ASSERT_TRUE(PumpUntil([&] { return link->OutputEnded(); }));
    EXPECT_TRUE(link->InputEnded());
    // Good data that came before the bad frame must still be there: with "a" in an open message
    // and then a new Text frame, "a" is kept and the close is 1002.
    EXPECT_EQ(link->Inbound(), GetParam().inbound);
    std::optional<testing_support::ServerFrame> frame;
    // Other frames may come before the close, so they are skipped; the loop also ends when the
    // stream does.
    do {
        frame = testing_support::readServerFrame(pair.caller.get(), 2000);
    } while (frame && frame->opcode != Close);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->closeCode(), GetParam().closeCode);
}

// Over the 125 bytes a control frame may carry, so clientFrame writes its length in the 16-bit
// form.
const std::string Big(200, 'x');

// Data is handed on before its message is complete, which explains some pairs. "ok\xc3\x28" can be
// refused on sight and delivers nothing, but "ok\xe2\x82" is a valid beginning of a character, so
// it is delivered and fails when the message ends there. Likewise the Base64 "aGk" yields "hi"
// before its missing fourth character closes the link. "aG" and "k=" show that a group of four may
// be split between frames. The s suffix keeps the zero byte inside the binary literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFrames,
    testing::Values(
        FrameCase{"MaskedText", TSubprotocol::Binary, clientFrame(Text, "hello"), "hello", 0},
        FrameCase{"Binary", TSubprotocol::None, clientFrame(Binary, "\xff\x00\x80"s),
                  "\xff\x00\x80"s, 0},
        FrameCase{"Fragmented", TSubprotocol::Binary,
                  clientFrame(Text, "hel", false) + clientFrame(Continuation, "lo"), "hello", 0},
        FrameCase{"PingBetweenFragments", TSubprotocol::Binary,
                  clientFrame(Binary, "ab", false) + clientFrame(Ping, "p") +
                      clientFrame(Continuation, "cd"),
                  "abcd", 0},
        FrameCase{"Base64", TSubprotocol::Base64, clientFrame(Text, "aGk="), "hi", 0},
        FrameCase{"Base64InPieces", TSubprotocol::Base64,
                  clientFrame(Text, "aG", false) + clientFrame(Continuation, "k=") +
                      clientFrame(Binary, "IQ=="),
                  "hi!", 0},
        FrameCase{"Unmasked", TSubprotocol::Binary, clientFrame(Text, "hi", true, false), "", 1002},
        FrameCase{"ReservedOpcode", TSubprotocol::Binary, clientFrame(0x3, "x"), "", 1002},
        FrameCase{"ReservedBit", TSubprotocol::Binary, clientFrame(Text, "x", true, true, 4), "",
                  1002},
        FrameCase{"ContinuationFirst", TSubprotocol::Binary, clientFrame(Continuation, "x"), "",
                  1002},
        FrameCase{"NewMessageInsideAFragmentedOne", TSubprotocol::Binary,
                  clientFrame(Text, "a", false) + clientFrame(Text, "b"), "a", 1002},
        FrameCase{"BadCloseCode", TSubprotocol::Binary, clientFrame(Close, closePayload(1005)), "",
                  1002},
        FrameCase{"CloseCodeOutOfRange", TSubprotocol::Binary,
                  clientFrame(Close, closePayload(999)), "", 1002},
        FrameCase{"CloseWithHalfACode", TSubprotocol::Binary, clientFrame(Close, "\x03"), "", 1002},
        FrameCase{"CloseIsAnswered", TSubprotocol::Binary,
                  clientFrame(Binary, "last") + clientFrame(Close, closePayload(1000)), "last",
                  1000},
        FrameCase{"CloseReasonNotUtf8", TSubprotocol::Binary,
                  clientFrame(Close, closePayload(1000, "\xc3\x28")), "", 1007},
        FrameCase{"TextNotUtf8", TSubprotocol::Binary, clientFrame(Text, "ok\xc3\x28"), "", 1007},
        FrameCase{"TextEndsInsideACharacter", TSubprotocol::Binary, clientFrame(Text, "ok\xe2\x82"),
                  "ok\xe2\x82", 1007},
        FrameCase{"Base64NotBase64", TSubprotocol::Base64, clientFrame(Text, "a*b="), "", 1007},
        FrameCase{"Base64Unfinished", TSubprotocol::Base64, clientFrame(Text, "aGk"), "hi", 1007}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// Control frames over 125 bytes or in pieces, and lengths written in more
// bytes than they need, are protocol errors, even after good frames.
TEST_F(Link, MalformedFrameHeadersCloseWith1002) {
    std::string longLength = clientFrame(Binary, "abc");
    // 0xfe is the mask bit with 126, followed by 0x00 0x03. The explicit count of 3 is needed
    // because the literal has a zero byte in it.
    longLength.replace(1, 1, std::string("\xfe\x00\x03", 3));  // 3 in the 16-bit form
    for (const std::string& frames :
         {clientFrame(Ping, Big), clientFrame(Ping, "p", false),
          clientFrame(Binary, "ok") + clientFrame(Close, std::string(126, 'c')), longLength}) {
        // Each case ends its connection, so the next one needs a new pair and link.
        Open(TSubprotocol::Binary);
        Sent(frames);
        ASSERT_TRUE(PumpUntil([&] { return link->OutputEnded(); }));
        EXPECT_TRUE(link->InputEnded());
        std::optional<testing_support::ServerFrame> frame;
        do {
            frame = testing_support::readServerFrame(pair.caller.get(), 2000);
        } while (frame && frame->opcode != Close);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->closeCode(), 1002);
    }
}

TEST_F(Link, PingGetsPongWithItsPayload) {
    Open(TSubprotocol::Binary);
    Sent(clientFrame(Ping, "are you there"));
    // The condition looks at the caller's socket, not the link: the pong has arrived once there is
    // something to read there.
    ASSERT_TRUE(PumpUntil([&] { return Readable(pair.caller.get()); }));
    const auto frame = testing_support::readServerFrame(pair.caller.get(), 2000);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, Pong);
    EXPECT_EQ(frame->payload, "are you there");
}

// Every ping queues a pong inside wslay: a browser that sends pings and never
// reads must be left waiting in its socket, not grow the server's memory.
TEST_F(Link, APingFloodFromABrowserThatDoesNotReadStopsTheReading) {
    Open(TSubprotocol::Binary);
    // 125 bytes is the most a ping may carry; with the 2-byte header and the 4-byte key each one
    // is 131 bytes.
    const std::string ping = clientFrame(Ping, std::string(125, 'p'));
    std::size_t pings = 0;
    std::string unsent;  // of the last ping, what the socket has not taken yet
    const auto sendPings = [&](bool more) {
        for (;;) {
            if (unsent.empty()) {
                // With `more` false, a ping that was cut off is still finished but no new one is
                // begun. Without its rest the server could not answer it, and `pings` has already
                // counted it.
                if (!more) {
                    return;
                }
                unsent = ping;
                ++pings;
            }
            // This runs on the thread that pumps the link, so a blocking send would keep the
            // server from ever making room. A full socket ends the round and `unsent` holds the
            // rest for the next.
            const ssize_t n = ::send(pair.caller.get(), unsent.data(), unsent.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                return;
            }
            unsent.erase(0, static_cast<std::size_t>(n));
        }
    };
    ASSERT_TRUE(PumpUntil([&] {
        sendPings(true);
        return !link->WantsRead();
    })) << "the server reads on, after "
        << pings << " pings";

    // Once the browser reads, every ping is answered after all.
    std::atomic<std::size_t> pongs{0};
    // Reading blocks, so it has its own thread while this one pumps. `pongs` is atomic because
    // both threads use it; `pings` no longer changes from here on.
    std::thread reader([&] {
        while (pongs < pings) {
            const auto frame = testing_support::readServerFrame(pair.caller.get(), 5000);
            if (!frame || frame->opcode != Pong) {
                return;
            }
            ++pongs;
        }
    });
    // The result is not asserted here: leaving the test before the join would destroy a running
    // thread and end the whole program. The comparison after the join catches a timeout.
    PumpUntil(
        [&] {
            sendPings(false);
            return pongs == pings;
        },
        10000);
    reader.join();
    EXPECT_EQ(pongs, pings);
}

TEST_F(Link, AFrameOverTheLimitIsTooBig) {
    Open(TSubprotocol::Binary);
    std::string head = clientFrame(Binary, "");
    // A header that announces more than the limit, and the payload's first bytes.
    head[1] = static_cast<char>(0x80 | 127);
    std::string length;
    const std::uint64_t announced = web::TWebSocketLink::MaxFramePayload + 1;
    for (int shift = 56; shift >= 0; shift -= 8) {
        length += static_cast<char>((announced >> shift) & 0xff);
    }
    // Just 100 payload bytes follow, so the close has to come from the announced length and not
    // from counting what arrives.
    Sent(head.substr(0, 2) + length + "\x12\x34\x56\x78" + std::string(100, 'x'));
    ASSERT_TRUE(PumpUntil([&] { return link->OutputEnded(); }));
    const auto frame = testing_support::readServerFrame(pair.caller.get(), 2000);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->closeCode(), 1009);
}

TEST_F(Link, BytesForTheBrowserGoInBinaryOrBase64Messages) {
    Open(TSubprotocol::Binary);
    ASSERT_TRUE(link->Send("\xff\xfb\x01 ok"));
    // Once nothing is queued, the message is in the socket, and it can be read without further
    // pumping.
    ASSERT_TRUE(PumpUntil([&] { return link->QueuedBytes() == 0; }));
    auto frame = testing_support::readServerFrame(pair.caller.get());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, Binary);
    EXPECT_EQ(frame->payload, "\xff\xfb\x01 ok");

    Open(TSubprotocol::Base64);
    ASSERT_TRUE(link->Send("\xff\xfb\x01 ok"));
    ASSERT_TRUE(PumpUntil([&] { return link->QueuedBytes() == 0; }));
    frame = testing_support::readServerFrame(pair.caller.get());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, Text);
    // 0xff 0xfb 0x01 becomes "//sB" and " ok" becomes "IG9r": six bytes make eight characters with
    // no padding.
    EXPECT_EQ(frame->payload, "//sBIG9r");
}

// wslay puts control frames ahead of messages; a close must not overtake the
// BBS's last bytes.
TEST_F(Link, ACloseGoesOutAfterEveryQueuedMessage) {
    Open(TSubprotocol::Binary);
    const std::string last(200 * 1024, 'z');
    ASSERT_TRUE(link->Send(last.substr(0, 100 * 1024)));
    ASSERT_TRUE(link->Send(last.substr(100 * 1024)));
    link->Close(1000);
    // After Close the link takes no more bytes, although those queued earlier are still to go out.
    EXPECT_FALSE(link->Send("too late"));
    std::string received;
    std::optional<testing_support::ServerFrame> frame;
    // The caller has to read while the link writes, since 200 KiB may be more than the sockets
    // hold. `received` and `frame` belong to this thread until it is joined.
    std::thread reader([&] {
        while ((frame = testing_support::readServerFrame(pair.caller.get())) &&
               frame->opcode != Close) {
            received += frame->payload;
        }
    });
    ASSERT_TRUE(PumpUntil([&] { return link->OutputEnded(); }));
    reader.join();
    EXPECT_EQ(received.size(), last.size());
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->closeCode(), 1000);
}

TEST_F(Link, AFullInboundStopsReadingUntilTheBbsTakesIt) {
    Open(TSubprotocol::Binary);
    const std::string chunk(16 * 1024, 'k');
    std::string frames;
    for (int i = 0; i < 12; ++i) {
        frames += clientFrame(Binary, chunk);
    }
    Sent(frames);  // 192 KiB, well over the limit
    ASSERT_TRUE(PumpUntil([&] { return !link->WantsRead(); }));
    EXPECT_GE(link->Inbound().size(), web::TWebSocketLink::InboundLimit);
    // Each frame carries 16 KiB, yet the overshoot stays under 8 KiB, so the link must be able to
    // stop in the middle of a frame.
    EXPECT_LT(link->Inbound().size(), web::TWebSocketLink::InboundLimit + 8 * 1024);
    std::size_t passed = 0;
    ASSERT_TRUE(PumpUntil([&] {
        passed += link->Inbound().size();
        // Emptying the buffer is what lets the link read again; the test takes the bytes as the
        // BBS would.
        link->Inbound().clear();
        // Each header is 8 bytes: 2, then a 16-bit length for 16384, then the 4-byte key.
        return passed == frames.size() - 12 * 8;  // the payloads, without the headers
    }));
}

TEST_F(Link, AnEndedStreamEndsInputAndOutput) {
    Open(TSubprotocol::Binary);
    // The connection is dropped without a close frame, so the link counts as failed and refuses
    // further bytes.
    pair.caller.reset();
    ASSERT_TRUE(PumpUntil([&] { return link->InputEnded(); }));
    EXPECT_TRUE(link->Failed());
    EXPECT_FALSE(link->Send("x"));
}

}  // namespace
