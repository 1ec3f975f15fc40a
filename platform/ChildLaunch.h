#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/ChildGuardian.h"
#include "platform/UniqueFd.h"

namespace platform {

// What a child does with its descriptors and directory between its start and
// its program, written down beforehand, as posix_spawn's file actions are:
// the child only reads the plan, so that it allocates nothing and takes no lock.
class LaunchPlan {
public:
    enum class Kind { Dup, Open, Close, CloseFrom, Chdir };
    struct Step {
        Kind kind;
        int fd;    // the descriptor the step makes, closes or closes from
        int from;  // Dup: its source
        std::string path;
    };

    // from == to: the child's copy of it stays open across the exec.
    void dup2(int from, int to) { add({Kind::Dup, to, from, {}}); }
    // Read-write, without O_NOCTTY: after setsid a terminal opened here
    // becomes the child's controlling terminal.
    void open(int fd, std::string path) { add({Kind::Open, fd, -1, std::move(path)}); }
    // Not open is not a failure.
    void close(int fd) { add({Kind::Close, fd, -1, {}}); }
    void closeFrom(int fd) { add({Kind::CloseFrom, fd, -1, {}}); }
    void chdir(std::string directory) { add({Kind::Chdir, -1, -1, std::move(directory)}); }

    const std::vector<Step>& steps() const noexcept { return steps_; }
    // The highest descriptor number that a step makes, reads or closes by number.
    int highestNamed() const noexcept { return highestNamed_; }

private:
    void add(Step step);

    std::vector<Step> steps_;
    int highestNamed_ = 2;
};

struct Launched {
    pid_t pid = -1;
    UniqueFd pidfd;
    ChildGuardian::Slot guardianSlot;  // given back before the reap
};

// Starts program (an absolute path) with these arguments (argv[0] included)
// and this environment (as childEnvironment makes it; null: this process's own): in a session of
// its own, entered with the guardian, with every signal at its default and none blocked, after the
// plan's steps. Nothing is mapped for it: the child borrows this thread's stack (vfork) until its
// exec. While it does, every signal is blocked in this thread, so none is lost and no handler of
// ours runs in the child. Throws std::system_error named after the call that failed, with its errno
// (vfork: EAGAIN; execve: EACCES, ENOEXEC, E2BIG, ...); then no child is left.
Launched launchChild(const std::string& program, const std::vector<std::string>& arguments,
                     const LaunchPlan& plan, const std::vector<const char*>* environment = nullptr);

}  // namespace platform
