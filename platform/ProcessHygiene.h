#pragma once

namespace platform {

// Run first in every main(): opens /dev/null on a closed 0, 1 or 2, marks
// every descriptor above 2 that this process inherited close-on-exec (so
// nothing our parent leaked reaches a child), raises the soft descriptor limit
// to the hard one (each caller costs several descriptors), ignores SIGPIPE (sends use MSG_NOSIGNAL
// as well) and gives SIGCHLD its default handling, so that children wait to be reaped.
void prepareProcess();

}  // namespace platform
