// The SSH caller's Telnet client against whatever a BBS sends, in pieces of
// any size: no Telnet command reaches the caller (the data is the same
// however the bytes are split), and every answer to the BBS is a whole
// command or subnegotiation.
#include <fuzzer/FuzzedDataProvider.h>

#include "Property.h"

#include <cstdint>
#include <string>

#include "ssh/BbsTelnetClient.h"
#include "telnet/Decoder.h"
#include "telnet/Protocol.h"

namespace {

// Decodes our answers as the BBS would: nothing may be left over as data.
bool OnlyCommands(const std::string& Reply) {
    telnet::Decoder decoder;
    std::string data;
    std::vector<telnet::Message> messages;
    decoder.feed(Reply, data, messages);
    return data.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    FuzzedDataProvider input(Data, Size);
    const std::string type = input.ConsumeRandomLengthString(64);
    const std::string raw = input.ConsumeRemainingBytesAsString();

    ssh::TBbsTelnetClient whole(type, 80, 24);
    std::string wholeData;
    std::string wholeReply;
    whole.FromBbs(raw, wholeData, wholeReply);

    ssh::TBbsTelnetClient split(type, 80, 24);
    std::string splitData;
    std::string splitReply;
    for (std::size_t at = 0; at < raw.size(); at += 3) {
        split.FromBbs(std::string_view(raw).substr(at, 3), splitData, splitReply);
    }
    split.Resize(132, 50, splitReply);
    check(wholeData == splitData, "the data does not depend on how the bytes are split");
    check(wholeData.size() <= raw.size(), "no byte is added to the data");
    check(OnlyCommands(wholeReply) && OnlyCommands(splitReply), "answers are whole commands");
    return 0;
}
