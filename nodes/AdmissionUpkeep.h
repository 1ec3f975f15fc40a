#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/DirectoryWatcher.h"

namespace nodes {

// The one thread of the defences. It watches the directories of the list
// files and has a list read again once its file has been quiet for Settle
// after a change (an editor's save is several events, and a file written in
// place is half written in between), or MaxSettle after its first change when
// it never goes quiet (a script that adds an address at each attack); and it
// sweeps the bans every Tick, so that a ban's end is logged within a Tick of its
// time even when nobody calls.
class TAdmissionUpkeep {
public:
    static constexpr std::chrono::milliseconds Settle{200};
    static constexpr std::chrono::milliseconds MaxSettle{1000};
    static constexpr std::chrono::milliseconds Tick{1000};

    struct TTasks {
        std::vector<std::string> Watched;                // list file paths
        std::function<void(const std::string&)> Reload;  // one of them changed
        std::function<void()> Sweep;                     // every Tick; may be empty
    };

    // Starts the thread. A directory that cannot be watched is logged
    // (list-not-watched) and its list is not read again.
    explicit TAdmissionUpkeep(TTasks Tasks);
    TAdmissionUpkeep(const TAdmissionUpkeep&) = delete;
    TAdmissionUpkeep& operator=(const TAdmissionUpkeep&) = delete;
    ~TAdmissionUpkeep() { Stop(); }

    // Ends the thread and waits for it; later calls do nothing.
    void Stop();

private:
    void Run();

    TTasks FTasks;
    platform::DirectoryWatcher FWatcher;
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};

}  // namespace nodes
