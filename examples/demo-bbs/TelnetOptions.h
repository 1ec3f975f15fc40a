#pragma once

#include "examples/demo-bbs/TelnetInput.h"

#include <string>

namespace demobbs {

// Our side of the option negotiation. We offer to echo and to suppress
// go-ahead, let the caller suppress go-ahead, and refuse everything else.
// A request that only confirms the present state (such as the acknowledgement
// of our own offer) gets no answer, so the two sides can never talk each
// other into a loop.
class TelnetOptions {
public:
    // The bytes to send first.
    std::string offer();
    // The answer to one request of the caller's; empty when none is due.
    std::string answer(Negotiation request);
    // We echo only once the caller has agreed: a client that does not speak
    // Telnet (a plain nc) echoes by itself and would otherwise show every
    // character twice.
    bool echoing() const { return echo_ == Side::Yes; }

private:
    enum class Side { No, Offered, Yes };
    Side* ourOption(unsigned char option);

    Side echo_ = Side::No;
    Side suppressGoAhead_ = Side::No;
    bool callerSuppressesGoAhead_ = false;
};

}  // namespace demobbs
