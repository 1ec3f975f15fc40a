#pragma once

namespace platform {

// Run first in every main(): opens /dev/null on a closed 0, 1 or 2, marks
// every descriptor above 2 that this process inherited close-on-exec (so
// nothing our parent leaked reaches a child), raises the soft descriptor limit
// to the hard one (each caller costs several descriptors), ignores SIGPIPE (sends use MSG_NOSIGNAL
// as well) and gives SIGCHLD its default handling, so that children wait to be reaped.
void prepareProcess();

// The malloc arenas a server of many threads keeps. glibc gives threads
// arenas of their own, up to eight per core, and reserves 64 MiB of address
// space for each: with a thousand callers' threads that is gigabytes of
// address space for a few MiB of use, which an address-space limit (LimitAS=,
// ulimit -v) turns into failed allocations. Two arenas keep two threads that
// allocate at once apart; the cost is measured in bench/listener-bench.sh.
constexpr int ServerMallocArenas = 2;

// Caps the arenas through mallopt, never through the environment that every
// child would inherit. Call it first in main, before any thread allocates.
void limitMallocArenas(int arenas) noexcept;

}  // namespace platform
