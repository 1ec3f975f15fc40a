#include "nodes/BanTable.h"

#include <algorithm>

namespace nodes {
namespace {

// Ticks are rebased long before they could wrap; the window is far shorter.
constexpr std::int64_t RebaseAfterMs = std::int64_t{1} << 31;

// A counted address apart from its connect times, as measured: its map and
// list nodes, their allocations and its vector.
constexpr std::size_t CounterBytes = 160;

}  // namespace

std::size_t TBanTable::CounterBoundFor(int Connects) {
    const std::size_t Each =
        CounterBytes + sizeof(TTicks) * static_cast<std::size_t>(std::max(Connects, 1));
    return std::clamp<std::size_t>(CounterMemory / Each, 1024, StandardMaxCounters);
}

TBanTable::TBanTable(TRule Rule, TTime Start, std::size_t MaxCounters, std::size_t MaxBans)
    : FRule(Rule),
      FWithin(static_cast<TTicks>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Rule.Within).count())),
      FMaxCounters(std::max<std::size_t>(1, MaxCounters)),
      FMaxBans(std::max<std::size_t>(1, MaxBans)),
      FEpoch(Start) {
    FCounters.reserve(std::min<std::size_t>(FMaxCounters, 1024));
}

TBanTable::TTicks TBanTable::Ticks(TTime Now) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Now - FEpoch).count();
    if (elapsed < 0) {
        return 0;  // a clock from before the table: the oldest time there is
    }
    if (elapsed >= RebaseAfterMs) {
        // Every time kept is within the window, so far younger than the shift.
        const TTicks Shift = static_cast<TTicks>(elapsed - FWithin);
        for (auto& [Address, Counter] : FCounters) {
            for (TTicks& Time : Counter.Times) {
                Time = Time > Shift ? Time - Shift : 0;
            }
        }
        FEpoch += std::chrono::milliseconds(Shift);
        elapsed -= Shift;
    }
    return static_cast<TTicks>(elapsed);
}

void TBanTable::DropOld(TCounter& Counter, TTicks Now) const {
    // A connect counts while it is less than the window old.
    const auto young = std::find_if(Counter.Times.begin(), Counter.Times.end(),
                                    [&](TTicks Time) { return Now - Time < FWithin; });
    Counter.Times.erase(Counter.Times.begin(), young);
}

void TBanTable::EndDueBans(TTime Now, std::vector<TEnded>& Ended) {
    while (!FBanOrder.empty() && FBanOrder.front().second <= Now) {
        const auto [Address, Until] = FBanOrder.front();
        FBanOrder.pop_front();
        const auto found = FBans.find(Address);
        if (found != FBans.end() && found->second == Until) {
            FBans.erase(found);
            Ended.push_back({Address, false});
        }
    }
}

void TBanTable::Forget(platform::IpAddress Address) {
    const auto found = FCounters.find(Address);
    if (found != FCounters.end()) {
        FRecent.erase(found->second.Place);
        FCounters.erase(found);
    }
}

TBanTable::TConnect TBanTable::Connect(platform::IpAddress Address, TTime Now) {
    TConnect Result;
    EndDueBans(Now, Result.Ended);
    if (const auto ban = FBans.find(Address); ban != FBans.end()) {
        Result.Answer = TAnswer::Banned;
        Result.Until = ban->second;
        return Result;
    }

    const TTicks NowTicks = Ticks(Now);
    auto found = FCounters.find(Address);
    if (found == FCounters.end()) {
        if (FCounters.size() >= FMaxCounters) {
            Forget(FRecent.back());
        }
        FRecent.push_front(Address);
        found = FCounters.emplace(Address, TCounter{{}, FRecent.begin()}).first;
    } else {
        FRecent.splice(FRecent.begin(), FRecent, found->second.Place);
    }
    TCounter& Counter = found->second;
    DropOld(Counter, NowTicks);
    // Never more room than the rule can fill, so that the bound on memory holds.
    if (Counter.Times.size() == Counter.Times.capacity()) {
        Counter.Times.reserve(
            std::min<std::size_t>(std::max<std::size_t>(2 * Counter.Times.size(), 2),
                                  static_cast<std::size_t>(FRule.Connects)));
    }
    Counter.Times.push_back(NowTicks);
    Result.Connects = static_cast<int>(Counter.Times.size());
    if (Result.Connects < FRule.Connects) {
        return Result;
    }

    // The ban starts with this connect; its count starts again after it.
    Forget(Address);
    if (FBans.size() >= FMaxBans) {
        while (!FBanOrder.empty()) {
            const auto [Oldest, Until] = FBanOrder.front();
            FBanOrder.pop_front();
            const auto ban = FBans.find(Oldest);
            if (ban != FBans.end() && ban->second == Until) {
                FBans.erase(ban);
                Result.Ended.push_back({Oldest, true});
                break;
            }
        }
    }
    Result.Answer = TAnswer::BanStarted;
    Result.Until = Now + FRule.For;
    FBans.emplace(Address, Result.Until);
    FBanOrder.emplace_back(Address, Result.Until);
    return Result;
}

std::vector<TBanTable::TEnded> TBanTable::Sweep(TTime Now) {
    std::vector<TEnded> Ended;
    EndDueBans(Now, Ended);
    const TTicks NowTicks = Ticks(Now);
    // The least recent callers are at the back; the first one still counted ends the sweep.
    while (!FRecent.empty()) {
        TCounter& Counter = FCounters.at(FRecent.back());
        if (!Counter.Times.empty() && NowTicks - Counter.Times.back() < FWithin) {
            break;
        }
        Forget(FRecent.back());
    }
    return Ended;
}

}  // namespace nodes
