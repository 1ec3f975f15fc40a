/*
 * Reports changes to named files by watching their directories with inotify and matching events
 * against a list of names. watch() fills that list; wait() polls the inotify descriptor together
 * with an eventfd, and readEvents() turns queued events into paths. wake() adds to the eventfd,
 * which ends a blocked wait(). The list has no lock, so watch() must not run while another thread
 * is in wait().
 */
#include "platform/DirectoryWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/SystemError.h"

namespace platform {
namespace {

// Without IN_MODIFY, writes to an existing file are reported when its writer closes it, not one by
// one.
constexpr std::uint32_t ChangeEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;

void addOnce(std::vector<std::string>& paths, const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
        paths.push_back(path);
    }
}

}  // namespace

DirectoryWatcher::DirectoryWatcher()
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!inotify_.valid()) {
        inotifyError_ = errno;
    }
    if (!wake_.valid()) {
        throwSystemError("eventfd");
    }
}

void DirectoryWatcher::watch(const std::string& path) {
    if (!inotify_.valid()) {
        throwSystemError("inotify_init1", inotifyError_);
    }
    // "conf/a.txt" splits into "conf" and "a.txt"; "/a.txt" needs its own case, since substr(0, 0)
    // would give an empty directory.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : path.substr(0, slash);
    Watched file;
    file.name = slash == std::string::npos ? path : path.substr(slash + 1);
    file.path = path;
    // One watch per directory: the kernel hands back the same descriptor.
    file.directory = ::inotify_add_watch(inotify_.get(), directory.c_str(),
                                         ChangeEvents | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK);
    if (file.directory < 0) {
        throwSystemError("inotify_add_watch");
    }
    watched_.push_back(std::move(file));
}

std::vector<std::string> DirectoryWatcher::wait(std::chrono::milliseconds timeout) {
    pollfd ready[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    const nfds_t count = inotify_.valid() ? 2 : 1;
    // A negative time-out would make poll() wait forever, so it becomes 0; the upper bound,
    // 86,400,000 ms, fits an int.
    const auto milliseconds = static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 24 * 3600 * 1000));
    if (retryOnEintr([&] { return ::poll(ready, count, milliseconds); }) <= 0) {
        return {};
    }
    if (ready[0].revents != 0) {
        // One read resets the counter to 0, so several wake() calls before it end just one wait.
        std::uint64_t wakes = 0;
        static_cast<void>(::read(wake_.get(), &wakes, sizeof wakes));
    }
    return count == 2 && ready[1].revents != 0 ? readEvents() : std::vector<std::string>{};
}

void DirectoryWatcher::wake() noexcept {
    const std::uint64_t one = 1;
    // A full counter refuses the write with EAGAIN, but it is then non-zero and poll() still finds
    // it readable.
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
}

std::vector<std::string> DirectoryWatcher::readEvents() {
    std::vector<std::string> changed;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got =
            retryOnEintr([&] { return ::read(inotify_.get(), buffer, sizeof buffer); });
        if (got <= 0) {
            return changed;  // EAGAIN: all read
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // The overflow event carries descriptor -1, which also marks entries no longer
            // watched, so it is handled before any matching by descriptor.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                for (const Watched& file : watched_) {
                    addOnce(changed, file.path);
                }
                continue;
            }
            if (event->len == 0) {
                // The directory itself: once it is gone (removed, or moved where
                // its path no longer leads), its names are reported a last time,
                // so that their owner finds them missing.
                if ((event->mask & IN_MOVE_SELF) != 0) {
                    ::inotify_rm_watch(inotify_.get(), event->wd);
                }
                // Removing the watch after a move makes the kernel queue IN_IGNORED too; the -1
                // set below keeps that second event from reporting the paths again.
                if ((event->mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
                    for (Watched& file : watched_) {
                        if (file.directory == event->wd) {
                            addOnce(changed, file.path);
                            file.directory = -1;  // and never again
                        }
                    }
                }
                continue;
            }
            const std::string_view name(event->name);
            // The loop runs to the end because a file may be listed under two spellings, such as
            // "a.txt" and "./a.txt", which share a descriptor.
            for (const Watched& file : watched_) {
                if (file.directory == event->wd && file.name == name) {
                    addOnce(changed, file.path);
                }
            }
        }
    }
}

}  // namespace platform
