#include "nodes/TrustedRelays.h"

#include <string>

#include "nodes/Admission.h"
#include "nodes/NodeEvents.h"
#include "nodes/Terminating.h"
#include "platform/ProxyHeader.h"
#include "platform/TcpConnection.h"

namespace nodes {
namespace {

using TOutcome = platform::ProxyHeader::Outcome;

// One form for each caller: an IPv4 address that a relay on a dual-stack
// socket wrote in IPv6 form is that IPv4 address, in the lists as in the log.
std::string Canonical(const std::string& Address) {
    const auto parsed = platform::parseIpAddress(Address);
    return parsed ? platform::formatIpAddress(*parsed) : Address;
}

}  // namespace

TTrustedRelays::TTrustedRelays(const std::vector<platform::IpNetwork>& Networks)
    : FNetworks(Networks) {}

bool TTrustedRelays::Trusts(std::string_view Address) const {
    const auto parsed = platform::parseIpAddress(Address);
    return parsed && FNetworks.contains(*parsed);
}

bool TTrustedRelays::TakeHeader(platform::TcpConnection& Connection, TAdmission* Admission) const {
    const platform::SocketBinding relay = Connection.binding();
    if (!Trusts(relay.peerAddress)) {
        return true;
    }
    const platform::ProxyHeaderRead read = Connection.readProxyHeader(HeaderTime);
    const platform::ProxyHeader& header = read.header;
    const TCallerName relayName{relay.peerAddress, relay.peerPort};
    switch (header.outcome) {
        case TOutcome::Local:
            // A relay's health check: nothing to say to it, nothing to log.
            Connection.disconnect();
            return false;
        case TOutcome::Incomplete:
            // A relay's connect check hangs up before a byte, and a stop ends
            // the stream itself: neither is worth a line.
            if (!read.ended) {
                LogRelayHeader(relayName, "slow", header.version, read.taken, {});
            } else if (read.taken > 0 && !ApplicationTerminating.load()) {
                LogRelayHeader(relayName, "ended", header.version, read.taken, {});
            }
            Connection.reset();
            return false;
        case TOutcome::Invalid:
            LogRelayHeader(relayName, "bad", header.version, read.taken, header.problem);
            Connection.reset();
            return false;
        case TOutcome::Proxied:
            break;
    }
    platform::SocketBinding caller;
    caller.handle = relay.handle;
    caller.peerAddress = Canonical(header.sourceAddress);
    caller.peerPort = header.sourcePort;
    caller.localAddress = Canonical(header.destinationAddress);
    caller.localPort = header.destinationPort;
    Connection.setBinding(caller);
    if (Admission != nullptr &&
        Admission->Admit(caller.peerAddress, caller.peerPort) != TAdmission::TVerdict::Admitted) {
        // As at accept: closed unanswered, with a reset.
        Connection.reset();
        return false;
    }
    return true;
}

}  // namespace nodes
