#pragma once

namespace platform {

// Run first in every main(): marks every descriptor above 2 that this process
// inherited close-on-exec (so nothing our parent leaked reaches a child), raises
// the soft descriptor limit to the hard one (each caller costs several
// descriptors), and ignores SIGPIPE (sends use MSG_NOSIGNAL as well).
void prepareProcess();

}  // namespace platform
