#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// Tells which of some files changed, by watching the directories that hold
// them with inotify: editors and tools replace a file by writing a new one and
// renaming it over the old, which a watch on the file itself would miss. A
// file's name counts as changed when a file of that name is closed after
// writing, created, deleted, renamed to or away, or has its attributes changed.
//
// wait() runs on one thread; wake() may be called from any thread.
class DirectoryWatcher {
public:
    // Throws std::system_error when the wake descriptor cannot be made. Where
    // inotify cannot be had, the watcher still waits and wakes, and watch() fails.
    DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Watches the name of path in its directory (the current directory for a
    // bare name). Throws std::system_error when the directory cannot be watched.
    void watch(const std::string& path);

    // Waits at most timeout for a change or a wake(); returns the watched paths
    // (as given to watch) that changed, each once, or every watched path after
    // the kernel's event queue overflowed. Empty after a time-out or a wake.
    // When a watched directory is removed or moved away, its paths are
    // reported once more, and then no longer watched.
    std::vector<std::string> wait(std::chrono::milliseconds timeout);

    void wake() noexcept;

private:
    struct Watched {
        int directory = -1;  // the watch descriptor
        std::string name;
        std::string path;
    };

    std::vector<std::string> readEvents();

    UniqueFd inotify_;
    int inotifyError_ = 0;
    UniqueFd wake_;
    std::vector<Watched> watched_;
};

}  // namespace platform
