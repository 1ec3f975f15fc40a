#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/TcpConnection.h"

namespace nodes {

// Who called, as every BBS finds it in its environment ("NAME=value"), in
// tcpserver's names: PROTO=TCP with TCPREMOTEIP, TCPREMOTEPORT, TCPLOCALIP and
// TCPLOCALPORT; for an IPv6 caller PROTO=TCP6, and the same values under the
// TCP6... names as well. Beside them VORNTELSRV_NODE and VORNTELSRV_TRANSPORT
// ("telnet", "web", ...). Taken from the caller stream's binding, so each road
// gives the real caller (a web caller the browser, or the one a trusted proxy
// named). A port that is not known (0) is left unset.
std::vector<std::string> CallerFacts(const platform::SocketBinding& Caller,
                                     std::string_view Transport, int Node);

// The names CallerFacts sets, and tcpserver's others: a server started with
// any of them in its environment passes none on, so no BBS reads a stale one.
bool IsCallerFactName(std::string_view Name);

}  // namespace nodes
