#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "platform/IpNetwork.h"
#include "platform/NetworkSet.h"

namespace platform {
class TcpConnection;
}

namespace nodes {

class TAdmission;

// The TCP relays whose PROXY protocol header (version 1 or 2) names the
// caller they pass on. From anyone else nothing is parsed: a caller's first
// bytes stay its own. A relay itself is never judged by the defences; the
// caller its header names is, as if it had called the port itself.
class TTrustedRelays {
public:
    // How long a relay has, from its connect, for the whole header.
    static constexpr std::chrono::seconds HeaderTime{5};

    explicit TTrustedRelays(const std::vector<platform::IpNetwork>& Networks);

    bool Empty() const { return FNetworks.empty(); }
    bool Trusts(std::string_view Address) const;

    // On the caller's own thread, before the greeting. From a trusted relay:
    // reads exactly its header, so the caller's first line stays for the
    // drain, and from then on the connection is the caller the header names,
    // whom the admission (where set) then lets in or refuses as at accept. A
    // relay's own connection (a health check) is closed without a word and a
    // header that is slow, broken or cut off is closed and logged. True: the
    // caller goes on to its greeting; false: it has been closed.
    bool TakeHeader(platform::TcpConnection& Connection, TAdmission* Admission) const;

private:
    platform::NetworkSet FNetworks;
};

}  // namespace nodes
