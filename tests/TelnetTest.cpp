/*
 * Checks Telnet handling layer by layer: splitting bytes into data and commands, answering option
 * requests, judging a client from a whole conversation, and translating line ends both ways. The
 * cases sit in tables, and a parameterised test runs each row. Rows made of bytes go through
 * waysToSplit, with a new object for each way of splitting, so whatever must survive between reads
 * has to live in that object. The option rows hold decoded messages and are not split.
 */
#include "TelnetClientBytes.h"
#include "telnet/Decoder.h"
#include "telnet/LineEnds.h"
#include "telnet/OptionStates.h"
#include "telnet/Peer.h"
#include "telnet/Protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using telnet::Message;
using telnet::Peer;
using telnet::WindowSize;

using namespace testing_support;

// Every case is also fed split at every byte boundary and one byte at a time,
// because a caller's bytes can arrive in pieces.
std::vector<std::vector<std::string>> waysToSplit(const std::string& raw) {
    // "abc" gives four ways: whole, "a" with "bc", "ab" with "c", and three single bytes. An empty
    // input gives one way with an empty read and one with no reads at all, so objects are also
    // checked untouched.
    std::vector<std::vector<std::string>> ways{{raw}};
    for (std::size_t cut = 1; cut < raw.size(); ++cut) {
        ways.push_back({raw.substr(0, cut), raw.substr(cut)});
    }
    std::vector<std::string> single;
    for (char b : raw) {
        // The count-and-character form makes a one-byte string even when the byte is NUL.
        single.emplace_back(1, b);
    }
    ways.push_back(single);
    return ways;
}

// ---------------------------------------------------------------------------
// The decoder.

struct DecoderCase {
    // Becomes part of the GoogleTest test name, so it must be unique in its table and made of
    // letters, digits or underscores.
    const char* name;
    std::string raw;
    std::string data;
    // Expected in order of arrival, as verb, option and payload. Negotiations such as DO or WILL
    // have an empty payload.
    std::vector<Message> messages;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name rather than a dump
// of its bytes.
void PrintTo(const DecoderCase& c, std::ostream* os) {
    *os << c.name;
}

class DecoderCases : public testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderCases, SeparatesDataFromCommandsHoweverTheyAreSplit) {
    const DecoderCase& c = GetParam();
    for (const auto& reads : waysToSplit(c.raw)) {
        telnet::Decoder decoder;
        std::string data;
        std::vector<Message> messages;
        for (const std::string& read : reads) {
            // Data and messages pile up over the reads, so a command cut in two must come out
            // once, when its last byte arrives, and leave no stray bytes in the data.
            decoder.feed(read, data, messages);
        }
        EXPECT_EQ(data, c.data) << reads.size() << " reads";
        EXPECT_EQ(messages, c.messages) << reads.size() << " reads";
    }
}

// A hundred bytes over the limit, to show that the surplus is dropped and that the decoder still
// finds the end and passes on the "!" behind it. It stands above the table because namespace-scope
// objects are initialised in order.
const std::string kLongPayload(telnet::Decoder::kMaxPayload + 100, 'p');

// Inside a subnegotiation only 255 is special: 0 255 255 0 24 is the payload 0 255 0 24, and the
// pair 253 1 stays payload because no 255 precedes it. Outside one, a doubled 255 is a single data
// byte, and two-byte commands such as 255 241 leave nothing behind. CR NUL passes unchanged, since
// line ends are handled by a separate class.
INSTANTIATE_TEST_SUITE_P(
    Telnet, DecoderCases,
    testing::Values(DecoderCase{"PlainText", "hello\r\n", "hello\r\n", {}},
                    DecoderCase{"Negotiations",
                                "a" + bytes({255, 253, 1, 255, 254, 3}) + "b" +
                                    bytes({255, 251, 24, 255, 252, 31}),
                                "ab",
                                {{253, 1, ""}, {254, 3, ""}, {251, 24, ""}, {252, 31, ""}}},
                    DecoderCase{"DoubledIacIsData",
                                "x" + bytes({255, 255}) + "y",
                                "x" + bytes({255}) + "y",
                                {}},
                    DecoderCase{"WindowSizeSubnegotiation",
                                "w" + bytes({255, 250, 31, 0, 80, 0, 24, 255, 240}) + "\r\n",
                                "w\r\n",
                                {{250, 31, bytes({0, 80, 0, 24})}}},
                    DecoderCase{"SubnegotiationWithEscapedIac",
                                bytes({255, 250, 31, 0, 255, 255, 0, 24, 255, 240}) + "ok",
                                "ok",
                                {{250, 31, bytes({0, 255, 0, 24})}}},
                    DecoderCase{"SubnegotiationIgnoresLookalikeCommands",
                                bytes({255, 250, 39, 253, 1, 255, 240}) + "z",
                                "z",
                                {{250, 39, bytes({253, 1})}}},
                    DecoderCase{"LongSubnegotiationIsCut",
                                bytes({255, 250, 24}) + kLongPayload + bytes({255, 240}) + "!",
                                "!",
                                {{250, 24, kLongPayload.substr(0, telnet::Decoder::kMaxPayload)}}},
                    DecoderCase{"SimpleCommandsVanish",
                                bytes({255, 241, 'a', 255, 249, 'b', 255, 246, 'c', 255, 244}),
                                "abc",
                                {}},
                    DecoderCase{"StraySeVanishes", bytes({255, 240}) + "q", "q", {}},
                    DecoderCase{"CrNulPassesThrough", bytes({'m', 13, 0}), bytes({'m', 13, 0}), {}},
                    DecoderCase{"HighBytesAreData", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", {}}),
    [](const testing::TestParamInfo<DecoderCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Option states: answers, and no answer where one would start a loop. The
// sides are those of the demo BBS: it offers ECHO and SGA, lets the caller
// suppress go-ahead, refuses the rest.

struct OptionsCase {
    const char* name;
    bool offered;  // our offers already sent
    std::vector<Message> requests;
    // The replies to all requests joined together; a request that changes nothing adds nothing.
    std::string answers;
    // Whether our ECHO is on after the last request. An offer alone doesn't turn it on.
    bool echoing;
};

void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionStatesCases : public testing::TestWithParam<OptionsCase> {};

TEST_P(OptionStatesCases, AnswerOnlyWhatChanges) {
    const OptionsCase& c = GetParam();
    std::bitset<256> ours;
    ours.set(telnet::kOptionEcho).set(telnet::kOptionSuppressGoAhead);
    // What the caller may switch on is kept apart from what we may, so a caller's WILL ECHO is
    // refused although our own ECHO is allowed.
    std::bitset<256> theirs;
    theirs.set(telnet::kOptionSuppressGoAhead);
    telnet::OptionStates options(ours, theirs);
    // With an offer out, the caller's DO is the answer to it and needs no reply. Without one, the
    // same DO is a request and gets a WILL.
    if (c.offered) {
        EXPECT_EQ(options.askOurs(1) + options.askOurs(3), bytes({255, 251, 1, 255, 251, 3}));
        EXPECT_EQ(options.askOurs(1) + options.askOurs(3), "") << "an offer is made once";
    }
    std::string answers;
    for (const Message& request : c.requests) {
        answers += options.receive(request.verb, request.option);
    }
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(options.ours(telnet::kOptionEcho), c.echoing);
}

// In EchoTurnedOffLater the DO settles our offer silently, the first DONT changes the state and
// gets 255 252 1, and the second finds ECHO already off. CallerMaySuppressGoAhead sends four
// requests but gets two answers, DO 3 and DONT 3, because each repeat changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Telnet, OptionStatesCases,
    testing::Values(
        OptionsCase{"NothingYet", true, {}, "", false},
        OptionsCase{"AcceptedOffersNeedNoAnswer", true, {{253, 1, ""}, {253, 3, ""}}, "", true},
        OptionsCase{
            "RepeatedDoIsNotAnswered", true, {{253, 1, ""}, {253, 1, ""}, {253, 1, ""}}, "", true},
        OptionsCase{"RefusedOfferNeedsNoAnswer", true, {{254, 1, ""}, {254, 1, ""}}, "", false},
        OptionsCase{"EchoTurnedOffLater",
                    true,
                    {{253, 1, ""}, {254, 1, ""}, {254, 1, ""}},
                    bytes({255, 252, 1}),
                    false},
        OptionsCase{"EchoAskedForWithoutOffer",
                    false,
                    {{253, 1, ""}, {253, 1, ""}},
                    bytes({255, 251, 1}),
                    true},
        OptionsCase{"UnknownDoIsRefused", true, {{253, 24, ""}}, bytes({255, 252, 24}), false},
        OptionsCase{"UnknownDontIsIgnored", true, {{254, 24, ""}}, "", false},
        OptionsCase{"CallerOptionsAreRefused",
                    true,
                    {{251, 31, ""}, {251, 24, ""}, {251, 1, ""}},
                    bytes({255, 254, 31, 255, 254, 24, 255, 254, 1}),
                    false},
        OptionsCase{"CallerWontIsIgnored", true, {{252, 31, ""}}, "", false},
        OptionsCase{"CallerMaySuppressGoAhead",
                    true,
                    {{251, 3, ""}, {251, 3, ""}, {252, 3, ""}, {252, 3, ""}},
                    bytes({255, 253, 3, 255, 254, 3}),
                    false}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

// A change of mind while a request is out waits for the answer (RFC 1143's
// queue), so a quick client and a fickle server never loop.
TEST(OptionStates, AChangeOfMindWaitsForTheAnswer) {
    std::bitset<256> ours;
    ours.set(telnet::kOptionEcho);
    telnet::OptionStates options(ours, {});
    EXPECT_EQ(options.askOurs(1), bytes({255, 251, 1}));
    // A WONT sent now could cross the client's answer to the WILL, so the wish is just remembered.
    EXPECT_EQ(options.dropOurs(1), "") << "queued behind the WILL";
    // The DO settles the WILL, and the remembered wish goes out at once as a WONT. ECHO therefore
    // never counts as on here.
    EXPECT_EQ(options.receive(telnet::kDo, 1), bytes({255, 252, 1})) << "then given up";
    EXPECT_FALSE(options.ours(1));
    EXPECT_EQ(options.receive(telnet::kDont, 1), "") << "the answer to our WONT";
    // With the DONT received nothing is outstanding, so a fresh offer is sent again.
    EXPECT_EQ(options.askOurs(1), bytes({255, 251, 1}));
}

// ---------------------------------------------------------------------------
// A conversation with a client, as the door bridge has it: it offers ECHO and
// SGA and asks for SGA, NAWS and TTYPE. Each case is what a kind of client
// sends after our opening, and what we make of it.

const telnet::PeerWishes kBridgeWishes{
    {telnet::kOptionEcho, telnet::kOptionSuppressGoAhead},
    {telnet::kOptionSuppressGoAhead, telnet::kOptionWindowSize, telnet::kOptionTerminalType}};
struct PeerCase {
    const char* name;
    // All the client sends after our opening, in order. The position of the mark's answer matters,
    // because it settles the requests still open at that point.
    std::string fromClient;
    bool markGivenUp;  // the client's bytes came, and then the wait for the mark ran out
    // What we send beyond the opening: refusals of options we don't want, and the request for the
    // terminal's name once TTYPE is agreed.
    std::string reply;
    // Unknown while the mark is neither answered nor given up, Raw when the wait ran out without
    // an answer, Telnet once the answer has come.
    Peer::Kind kind;
    // What both sides agreed on: "echo" (we echo), "sga" (both suppress
    // go-ahead), "naws" (the client reports its window).
    std::string agreed;
    // Empty when no window was reported or the report was 0 by 0.
    std::optional<WindowSize> size;
    std::optional<std::string> terminal;
    // Last and defaulted, so that rows without typed text can leave it out.
    std::string data = "";
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerCases : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerCases, TellTheClientFromItsAnswers) {
    const PeerCase& c = GetParam();
    for (const auto& reads : waysToSplit(c.fromClient)) {
        Peer peer(kBridgeWishes);
        // The opening has to go out first, because what the client sends is judged as answers to
        // it.
        ASSERT_EQ(peer.start(), kBridgeOpening);
        std::string data;
        std::string reply;
        for (const std::string& read : reads) {
            peer.receive(read, data, reply);
        }
        // Giving up comes after all the reads. A mark answered by then keeps the kind at Telnet,
        // as LateAnswerAfterGivingUp shows.
        if (c.markGivenUp) {
            peer.giveUpOnMark();
        }
        const std::string how = std::to_string(reads.size()) + " reads";
        EXPECT_EQ(reply, c.reply) << how;
        EXPECT_EQ(data, c.data) << how;
        EXPECT_EQ(peer.kind(), c.kind) << how;
        std::string agreed;
        for (const auto& [holds, word] :
             {std::pair{peer.ours(telnet::kOptionEcho), "echo"},
              std::pair{peer.ours(3) && peer.theirs(3), "sga"},
              std::pair{peer.theirs(telnet::kOptionWindowSize), "naws"}}) {
            // The separator and the word are added together or not at all, and the first word gets
            // no space before it, so the text compares exactly with a row such as "echo sga naws".
            agreed += holds ? std::string(agreed.empty() ? "" : " ") + word : "";
        }
        EXPECT_EQ(agreed, c.agreed) << how;
        EXPECT_EQ(peer.windowSize(), c.size) << how;
        EXPECT_EQ(peer.terminalType(), c.terminal) << how;
    }
}

// Requests still unanswered when the mark's answer comes count as accepted: OtherOptionsAreRefused
// never answers ours, yet ends with "echo sga naws". Explicit refusals stand, so RefusesEverything
// agrees on nothing and isn't asked for its terminal. The last window report wins, 90 by 30 after
// 132 by 50. In WindowOf255EscapedInNaws the payload 0 255 1 0 reads as 0*256+255 = 255 columns
// and 1*256+0 = 256 rows. The literal with \x1b is split because a hex escape would swallow the
// digits of "100".
INSTANTIATE_TEST_SUITE_P(
    Telnet, PeerCases,
    testing::Values(
        PeerCase{"NoAnswer", "", false, "", Peer::Kind::Unknown, "", {}, {}},
        PeerCase{"RawClientTyping", "hello\n", true, "", Peer::Kind::Raw, "", {}, {}, "hello\n"},
        // Debian's telnet: answers each request, then the mark.
        PeerCase{"AnswersEverything", kAllAccepted + naws(100, 40) + kMarkYes + terminalIs("XTERM"),
                 false, kSendTerminalType, Peer::Kind::Telnet, "echo sga naws", WindowSize{100, 40},
                 "XTERM"},
        // PuTTY: its own requests were swallowed, so it takes ours as answers
        // and only reports its window and refuses the mark.
        PeerCase{"AskedAtConnectAndSaysNothingMore", naws(80, 24) + kMarkNo + terminalIs("xterm"),
                 false, kSendTerminalType, Peer::Kind::Telnet, "echo sga naws", WindowSize{80, 24},
                 "xterm"},
        PeerCase{
            "RefusesEverything",
            bytes({255, 254, 1, 255, 254, 3, 255, 252, 3, 255, 252, 31, 255, 252, 24}) + kMarkNo,
            false,
            "",
            Peer::Kind::Telnet,
            "",
            {},
            {}},
        PeerCase{"NawsAfterTtype",
                 kAllAccepted + kMarkYes + terminalIs("ANSI") + naws(132, 50) + naws(90, 30), false,
                 kSendTerminalType, Peer::Kind::Telnet, "echo sga naws", WindowSize{90, 30},
                 "ANSI"},
        PeerCase{"UnknownSizeIsIgnored",
                 kAllAccepted + naws(0, 0) + kMarkYes,
                 false,
                 kSendTerminalType,
                 Peer::Kind::Telnet,
                 "echo sga naws",
                 {},
                 {}},
        PeerCase{"WindowOf255EscapedInNaws",
                 kAllAccepted + bytes({255, 250, 31, 0, 255, 255, 1, 0, 255, 240}) + kMarkYes,
                 false,
                 kSendTerminalType,
                 Peer::Kind::Telnet,
                 "echo sga naws",
                 WindowSize{255, 256},
                 {}},
        PeerCase{"IacIacAndCrNulInData",
                 kAllAccepted + kMarkYes + "a" + bytes({255, 255, 13, 0}) + "b",
                 false,
                 kSendTerminalType,
                 Peer::Kind::Telnet,
                 "echo sga naws",
                 {},
                 {},
                 "a" + bytes({255, 13, 0}) + "b"},
        PeerCase{"OtherOptionsAreRefused",
                 bytes({255, 251, 32, 255, 253, 0, 255, 251, 39}) + kMarkNo,
                 false,
                 bytes({255, 254, 32, 255, 252, 0, 255, 254, 39}) + kSendTerminalType,
                 Peer::Kind::Telnet,
                 "echo sga naws",
                 {},
                 {}},
        PeerCase{"TerminalNameIsCleaned",
                 kAllAccepted + kMarkYes +
                     terminalIs("v t\x1b"
                                "100"),
                 false,
                 kSendTerminalType,
                 Peer::Kind::Telnet,
                 "echo sga naws",
                 {},
                 "vt100"},
        PeerCase{"LateAnswerAfterGivingUp",
                 kAllAccepted + kMarkYes,
                 true,
                 kSendTerminalType,
                 Peer::Kind::Telnet,
                 "echo sga naws",
                 {},
                 {}}),
    [](const testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

// A mark answered late still settles what the client took as accepted.
TEST(Peer, AMarkAnsweredAfterGivingUpStillCounts) {
    Peer peer(kBridgeWishes);
    peer.start();
    peer.giveUpOnMark();
    // With no answer to the mark the client is taken for a raw one, and our ECHO offer doesn't
    // count as accepted.
    EXPECT_EQ(peer.kind(), Peer::Kind::Raw);
    EXPECT_FALSE(peer.ours(telnet::kOptionEcho));
    std::string data;
    std::string reply;
    // A refused mark serves as well as an accepted one: either shows that the client understands
    // the requests. ECHO turns on although no DO ECHO ever came.
    peer.receive(kMarkNo, data, reply);
    EXPECT_EQ(peer.kind(), Peer::Kind::Telnet);
    EXPECT_TRUE(peer.ours(telnet::kOptionEcho));
    // TTYPE was settled by the same answer, so the terminal's name is asked for now.
    EXPECT_EQ(reply, kSendTerminalType);
}

// ---------------------------------------------------------------------------
// Line ends both ways.

struct LineEndsCase {
    const char* name;
    // The table is used in both directions: from client to program for the inbound rows, from
    // program to client for the outbound ones.
    std::string in;
    std::string out;
};

void PrintTo(const LineEndsCase& c, std::ostream* os) {
    *os << c.name;
}

class InboundLineEndsCases : public testing::TestWithParam<LineEndsCase> {};

TEST_P(InboundLineEndsCases, EnterReachesTheProgramAsCr) {
    const LineEndsCase& c = GetParam();
    for (const auto& reads : waysToSplit(c.in)) {
        // One object serves all reads of a split, as it must remember a CR that ended the previous
        // read to drop the LF or NUL opening the next.
        telnet::InboundLineEnds lineEnds;
        std::string all;
        // Taken by value because apply changes the text in place, and the split has to stay as it
        // was.
        for (std::string read : reads) {
            lineEnds.apply(read);
            all += read;
        }
        EXPECT_EQ(all, c.out) << reads.size() << " reads";
    }
}

// A CR swallows at most one following LF or NUL: "\r\n\n" becomes "\r\n", keeping the second LF.
// In "\r\r\n" the first CR stands alone and the second takes the LF, which leaves "\r\r". An LF or
// NUL with no CR before it stays.
INSTANTIATE_TEST_SUITE_P(
    Telnet, InboundLineEndsCases,
    testing::Values(LineEndsCase{"CrLf", "ab\r\ncd\r\n", "ab\rcd\r"},
                    LineEndsCase{"CrNul", bytes({'a', 13, 0, 'b', 13, 0}), "a\rb\r"},
                    LineEndsCase{"BareLfStays", "a\nb\n", "a\nb\n"},
                    LineEndsCase{"BareCrStays", "a\rb", "a\rb"},
                    LineEndsCase{"CrCrLf", "\r\r\n", "\r\r"},
                    LineEndsCase{"NulElsewhereStays", bytes({'x', 0, 'y'}), bytes({'x', 0, 'y'})},
                    LineEndsCase{"LfLfAfterCr", "\r\n\n", "\r\n"}),
    [](const testing::TestParamInfo<LineEndsCase>& info) { return info.param.name; });

class OutboundEncoderCases : public testing::TestWithParam<LineEndsCase> {};

TEST_P(OutboundEncoderCases, FollowTelnetRules) {
    const LineEndsCase& c = GetParam();
    for (const auto& reads : waysToSplit(c.in)) {
        telnet::OutboundEncoder encoder;
        std::string out;
        for (const std::string& read : reads) {
            // Output is added to what earlier reads produced. When "\r" and "\n" come in separate
            // reads, no NUL may slip in between them.
            encoder.encode(read, out);
        }
        EXPECT_EQ(out, c.out) << reads.size() << " reads";
    }
}

// A CR goes out at once, and its NUL follows only when the next byte turns out not to be LF. So
// "a\rb\r\r" ends in 13 0 13: the last CR has no successor yet. Before a 255 the NUL comes first
// and then the doubled byte, giving 13 0 255 255.
INSTANTIATE_TEST_SUITE_P(
    Telnet, OutboundEncoderCases,
    testing::Values(LineEndsCase{"CrLfStays", "a\r\nb", "a\r\nb"},
                    LineEndsCase{"BareCrGetsNul", "a\rb\r\r", bytes({'a', 13, 0, 'b', 13, 0, 13})},
                    LineEndsCase{"IacDoubled", bytes({'x', 255, 'y'}), bytes({'x', 255, 255, 'y'})},
                    LineEndsCase{"CrBeforeIac", bytes({13, 255}), bytes({13, 0, 255, 255})}),
    [](const testing::TestParamInfo<LineEndsCase>& info) { return info.param.name; });

}  // namespace
