#include "nodes/AdmissionUpkeep.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <system_error>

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
    FThread = std::thread(&TAdmissionUpkeep::Run, this);
}

void TAdmissionUpkeep::Stop() {
    if (!FThread.joinable()) {
        return;
    }
    FStopping = true;
    FWatcher.wake();
    FThread.join();
}

void TAdmissionUpkeep::Run() {
    ::pthread_setname_np(::pthread_self(), "defences");
    std::map<std::string, Clock::time_point> Due;  // path: when its file has settled
    auto NextTick = Clock::now() + Tick;
    while (!FStopping) {
        auto Until = NextTick;
        for (const auto& [Path, When] : Due) {
            Until = std::min(Until, When);
        }
        const auto Wait = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now());
        for (const std::string& Path :
             FWatcher.wait(std::max(Wait, std::chrono::milliseconds(0)))) {
            Due[Path] = Clock::now() + Settle;
        }
        if (FStopping) {
            break;
        }
        const auto Now = Clock::now();
        for (auto It = Due.begin(); It != Due.end();) {
            if (It->second <= Now) {
                FTasks.Reload(It->first);
                It = Due.erase(It);
            } else {
                ++It;
            }
        }
        if (Now >= NextTick) {
            if (FTasks.Sweep) {
                FTasks.Sweep();
            }
            NextTick = Now + Tick;
        }
    }
}

}  // namespace nodes
