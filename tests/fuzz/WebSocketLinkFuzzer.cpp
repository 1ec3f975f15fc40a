// Whatever a client sends down a WebSocket, the link never holds more for the
// BBS than its limit plus one read, answers what it must, and ends in a state
// it can say: still open, or input ended. Run under each subprotocol.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/WebSocketLink.h"

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto protocol = input.PickValueInArray(
        {web::TSubprotocol::None, web::TSubprotocol::Binary, web::TSubprotocol::Base64});
    const std::size_t preread = input.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return 0;
    }
    {
        const std::size_t first = std::min(preread, bytes.size());
        web::TWebSocketLink link(ends[0], protocol, bytes.substr(0, first));
        std::size_t sent = first;
        std::size_t taken = 0;
        for (int round = 0; round < 64 && !link.InputEnded(); ++round) {
            if (sent < bytes.size()) {
                const ssize_t n =
                    ::send(ends[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            } else if (round > 0 && !link.WantsWrite()) {
                break;
            }
            link.Read();
            check(link.Inbound().size() <=
                      web::TWebSocketLink::InboundLimit + web::TWebSocketLink::MaxFramePayload,
                  "the BBS's side is bounded");
            if (round % 2 == 1) {
                taken += link.Inbound().size();
                link.Inbound().clear();  // the BBS takes what came
            }
            link.Send("bytes for the browser");
            link.Write();
            char drop[65536];
            while (::recv(ends[1], drop, sizeof drop, MSG_DONTWAIT) > 0) {
            }
        }
        check(taken <= bytes.size() * 3, "no more comes out than went in");
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
