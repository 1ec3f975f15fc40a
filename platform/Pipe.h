#pragma once

#include "platform/UniqueFd.h"

namespace platform {

struct PipeEnds {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// pipe2 with O_CLOEXEC always, and extra flags (O_NONBLOCK) for both ends.
// Throws std::system_error ("pipe2") when it fails.
PipeEnds openPipe(int extraFlags = 0);

}  // namespace platform
