#include "platform/ProcessHygiene.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

void markInheritedDescriptorsCloseOnExec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    std::vector<int> fds;
    const int dirFd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd > 2 && fd != dirFd) {
            fds.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// With 0, 1 or 2 closed, the next descriptor opened would take its place, and
// a socket or pipe of ours would become someone's standard stream.
void openMissingStandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened != fd && opened >= 0) {
                ::close(opened);  // cannot happen: open takes the lowest free number
            }
        }
    }
}

void prepareProcess() {
    openMissingStandardStreams();
    markInheritedDescriptorsCloseOnExec();
    raiseDescriptorLimit();
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD, inherited from our parent, would let the kernel reap
    // BBS processes behind our back.
    ::signal(SIGCHLD, SIG_DFL);
}

void limitMallocArenas(int arenas) noexcept {
    ::mallopt(M_ARENA_MAX, arenas);
}

}  // namespace platform
