/*
 * Runs one thread that sleeps until the next tick or the earliest pending reload, whichever comes
 * first, or until a file event or Stop wakes it. Changed paths gather in a map local to the
 * thread, which calls Reload and Sweep itself, so these two never overlap.
 */
#include "nodes/AdmissionUpkeep.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/Deadline.h"
#include "platform/EventLog.h"

namespace nodes {

using Clock = std::chrono::steady_clock;

TAdmissionUpkeep::TAdmissionUpkeep(TTasks Tasks) : FTasks(std::move(Tasks)) {
    for (const std::string& Path : FTasks.Watched) {
        try {
            FWatcher.watch(Path);
        } catch (const std::system_error& Error) {
            platform::logError(platform::LogLine("list-not-watched")
                                   .text("path", Path)
                                   .text("error", Error.code().message()));
        }
    }
    // Started last, once the watches are set; from here on the thread is what uses the watcher's
    // events.
    FThread = std::thread(&TAdmissionUpkeep::Run, this);
}

void TAdmissionUpkeep::Stop() {
    if (!FThread.joinable()) {
        return;
    }
    // The flag is set before the wake, so the woken thread sees it and leaves its loop.
    FStopping = true;
    FWatcher.wake();
    FThread.join();
}

void TAdmissionUpkeep::Run() {
    ::pthread_setname_np(::pthread_self(), "defences");
    struct TPending {
        Clock::time_point First;  // the first change since the last read
        Clock::time_point Due;    // when to read it again
    };
    std::map<std::string, TPending> Changed;  // by path
    auto NextTick = Clock::now() + Tick;
    while (!FStopping) {
        auto Until = NextTick;
        for (const auto& [Path, Pending] : Changed) {
            Until = std::min(Until, Pending.Due);
        }
        const std::chrono::milliseconds Wait(platform::pollTimeoutUntil(Until));
        for (const std::string& Path : FWatcher.wait(Wait)) {
            const auto Now = Clock::now();
            // An existing entry keeps its First, which is what makes the MaxSettle cap hold.
            const auto It = Changed.try_emplace(Path, TPending{Now, Now}).first;
            // With a change every 150 ms from 0, Due moves through 200, 350 and so on, but the
            // change at 900 gives 1000, not 1100.
            It->second.Due = std::min(Now + Settle, It->second.First + MaxSettle);
        }
        // Reloads still pending are dropped at a stop.
        if (FStopping) {
            break;
        }
        const auto Now = Clock::now();
        for (auto It = Changed.begin(); It != Changed.end();) {
            if (It->second.Due <= Now) {
                FTasks.Reload(It->first);
                It = Changed.erase(It);
            } else {
                ++It;
            }
        }
        if (Now >= NextTick) {
            if (FTasks.Sweep) {
                FTasks.Sweep();
            }
            // Counted from now, so a slow reload delays the next sweep rather than causing a burst
            // of late ones.
            NextTick = Now + Tick;
        }
    }
}

}  // namespace nodes
