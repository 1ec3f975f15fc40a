// The Telnet side of the door bridge against whatever a caller sends, in
// pieces of any size: the data and messages come out the same however the
// bytes are split, nothing held grows past its bound, every answer is a whole
// command, what the peer reports stays in range, Enter reaches the program
// without its LF or NUL, and our own data decodes back to what we sent.
#include <fuzzer/FuzzedDataProvider.h>

#include "Property.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "telnet/Decoder.h"
#include "telnet/LineEnds.h"
#include "telnet/Peer.h"
#include "telnet/Protocol.h"

namespace {

// Our answers: only IAC verb option, and whole subnegotiations.
bool wholeCommands(const std::string& reply) {
    std::size_t at = 0;
    while (at < reply.size()) {
        if (static_cast<std::uint8_t>(reply[at]) != telnet::kIac || at + 2 >= reply.size()) {
            return false;
        }
        const auto verb = static_cast<std::uint8_t>(reply[at + 1]);
        if (verb >= telnet::kWill) {
            at += 3;
        } else if (verb == telnet::kSb) {
            const std::size_t end =
                reply.find(std::string{char(telnet::kIac), char(telnet::kSe)}, at);
            if (end == std::string::npos) {
                return false;
            }
            at = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::string> pieces;
    while (input.remaining_bytes() > 0) {
        pieces.push_back(input.ConsumeRandomLengthString(64));
    }
    std::string whole;
    for (const std::string& piece : pieces) {
        whole += piece;
    }

    telnet::Decoder once;
    std::string dataOnce;
    std::vector<telnet::Message> messagesOnce;
    once.feed(whole, dataOnce, messagesOnce);

    telnet::Peer peer(telnet::PeerWishes{
        {telnet::kOptionEcho, telnet::kOptionSuppressGoAhead},
        {telnet::kOptionSuppressGoAhead, telnet::kOptionWindowSize, telnet::kOptionTerminalType}});
    check(wholeCommands(peer.start()), "the opening is whole commands");
    telnet::Decoder split;
    telnet::InboundLineEnds lineEnds;
    std::string dataSplit;
    std::vector<telnet::Message> messagesSplit;
    std::string toProgram;
    for (const std::string& piece : pieces) {
        split.feed(piece, dataSplit, messagesSplit);
        std::string pieceData;
        std::string reply;
        peer.receive(piece, pieceData, reply);
        check(wholeCommands(reply), "every answer is whole commands");
        lineEnds.apply(pieceData);
        toProgram += pieceData;
    }
    check(dataSplit == dataOnce, "data does not depend on the split");
    check(messagesSplit == messagesOnce, "messages do not depend on the split");
    for (const telnet::Message& message : messagesOnce) {
        check(message.payload.size() <= telnet::Decoder::kMaxPayload, "a payload is bounded");
    }
    if (const auto& size = peer.windowSize()) {
        check(size->columns > 0 && size->columns <= 65535 && size->rows > 0 && size->rows <= 65535,
              "a window size is in range");
    }
    if (const auto& type = peer.terminalType()) {
        check(!type->empty() && type->size() <= 40, "a terminal type is bounded");
        for (const char c : *type) {
            check(c > ' ' && c < 0x7f, "a terminal type is printable");
        }
    }
    std::string enter;
    for (std::size_t i = 0; i < dataOnce.size(); ++i) {
        if (!(i > 0 && dataOnce[i - 1] == '\r' && (dataOnce[i] == '\n' || dataOnce[i] == '\0'))) {
            enter += dataOnce[i];
        }
    }
    check(toProgram == enter, "Enter reaches the program as CR alone");

    // Our data, encoded in the same pieces and decoded again, is what we sent,
    // with a NUL after each CR that no LF followed.
    telnet::OutboundEncoder encoder;
    std::string encoded;
    for (const std::string& piece : pieces) {
        encoder.encode(piece, encoded);
    }
    telnet::Decoder back;
    std::string decoded;
    std::vector<telnet::Message> none;
    back.feed(encoded, decoded, none);
    check(none.empty(), "our data holds no command");
    std::string expected;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        expected += whole[i];
        if (whole[i] == '\r' && i + 1 < whole.size() && whole[i + 1] != '\n') {
            expected += '\0';
        }
    }
    check(decoded == expected, "our data decodes to what we sent");
    return 0;
}
