#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IpNetwork.h"
#include "web/HttpRequest.h"

namespace web {

// Where a request comes from: the socket's peer, or, when that peer is a
// trusted proxy, the caller it names in X-Forwarded-For.
struct TRequestSource {
    std::string Address;        // the caller, in the form inet_ntop gives it
    bool ViaProxy = false;      // taken from X-Forwarded-For
    bool TrustedProxy = false;  // the caller is itself a trusted proxy
};

bool IsTrustedProxy(std::string_view Address, const std::vector<platform::IpNetwork>& Trusted);

// X-Forwarded-For counts only from a trusted proxy. A proxy appends the address
// it saw to what the client sent, so only the right end can be believed: the
// caller is the rightmost entry, over all such fields in order, that is not a
// trusted proxy itself (the leftmost when all are). Nothing when an entry of a
// trusted proxy's field is not an IP address (the request then gets 400).
std::optional<TRequestSource> ResolveRequestSource(std::string_view PeerAddress,
                                                   const THttpRequest& Request,
                                                   const std::vector<platform::IpNetwork>& Trusted);

}  // namespace web
