/*
 * Creates a pipe and hands both descriptors to owners: pipe2 puts the read end first, the write
 * end second.
 */
#include "platform/Pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/SystemError.h"

namespace platform {

PipeEnds openPipe(int extraFlags) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | extraFlags) != 0) {
        throwSystemError("pipe2");
    }
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace platform
