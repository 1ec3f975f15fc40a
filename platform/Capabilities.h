#pragma once

namespace platform {

// What a drop of the capability to bind ports below 1024 found and did.
struct BindCapabilityDrop {
    bool held = false;      // a thread held it in one of its sets
    int threads = 0;        // the threads it was dropped from
    bool complete = false;  // no thread of the process holds it any more
};

// Drops CAP_NET_BIND_SERVICE from the effective, permitted, inheritable and
// ambient sets of every thread of the process, so that no program started
// afterwards gets it, whoever starts it. Capabilities belong to each thread, and
// threads made by libraries (Qt's among them) are known only to the kernel, so
// each thread that /proc/self/task shows holding it drops it itself, in a
// handler of a real-time signal sent to it. Waits at most about 2 s.
//
// A process running as root keeps it: its programs run as root whatever it
// drops, and may bind those ports with root's other powers anyway.
BindCapabilityDrop dropBindCapability();

// The same for the calling thread alone, with system calls only: for a process
// of one thread, such as one just forked. Never fails; a kernel without ambient
// sets has none to clear.
void dropBindCapabilityOfThisThread() noexcept;

}  // namespace platform
