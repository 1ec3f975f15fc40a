#pragma once

#include "platform/UniqueFd.h"

namespace demobbs {

// Turns SIGTERM, SIGINT and SIGHUP (a closed console) into a readable
// descriptor, so that every wait of ours can also notice them and the node
// still tidies up. SIGKILL cannot be caught; WhoIsOnline copes with that.
class TerminationSignals {
public:
    TerminationSignals();  // throws std::system_error
    int fd() const { return fd_.get(); }

private:
    platform::UniqueFd fd_;
};

}  // namespace demobbs
