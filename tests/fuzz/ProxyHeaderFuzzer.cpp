// A relay's header is read from a peek of whatever has arrived: the outcome for a complete header
// never depends on the bytes after it, every shorter prefix of it waits for more, a header is
// never longer than its version's bound, and an address it names reads back by inet_pton.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/ProxyHeader.h"

namespace {

using platform::ProxyHeader;

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

bool complete(const ProxyHeader& header) {
    return header.outcome == ProxyHeader::Outcome::Local ||
           header.outcome == ProxyHeader::Outcome::Proxied;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const ProxyHeader header = platform::parseProxyHeader(bytes);
    if (!complete(header)) {
        return 0;
    }
    check(header.length > 0 && header.length <= size, "the header lies within what was seen");
    check(header.length <=
              (header.version == 1 ? platform::MaxProxyV1Bytes : platform::MaxProxyV2Bytes),
          "the header keeps its version's bound");
    const ProxyHeader alone = platform::parseProxyHeader(bytes.first(header.length));
    check(alone.outcome == header.outcome && alone.length == header.length &&
              alone.sourceAddress == header.sourceAddress && alone.sourcePort == header.sourcePort,
          "the bytes after the header change nothing");
    const ProxyHeader shorter = platform::parseProxyHeader(bytes.first(header.length - 1));
    check(shorter.outcome == ProxyHeader::Outcome::Incomplete,
          "a header short of its last byte waits for it");
    if (header.outcome == ProxyHeader::Outcome::Proxied) {
        unsigned char binary[16];
        check(::inet_pton(header.ipv6 ? AF_INET6 : AF_INET, header.sourceAddress.c_str(), binary) ==
                  1,
              "the source address reads back");
    }
    return 0;
}
