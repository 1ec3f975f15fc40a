#include "platform/PortProbe.h"

#include "platform/ListenSocket.h"

namespace platform {

int probeListeningPort(std::uint16_t port, const IpAddress& address, bool freeBind) {
    try {
        // Two sockets that both allow reuse may bind the same port; only one listens.
        openListenSocket(address, port, {.backlog = 1, .freeBind = freeBind});
        return 0;
    } catch (const ListenError& error) {
        return error.code().value();
    }
}

}  // namespace platform
