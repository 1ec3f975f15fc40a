#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "platform/IpNetwork.h"

namespace nodes {

// The automatic ban: Connects connects from one address within Within ban it
// for For. Counts only; the caller decides and logs. Times come from the
// caller, so that a test can set its own clock.
//
// Memory is bounded whatever the number of addresses: at most MaxCounters
// addresses are counted (each with at most Connects connect times), and at
// MaxCounters the address that called least recently is forgotten; a ban is
// never forgotten that way. At most MaxBans bans are held; when one more is
// due, the ban nearest its end ends early.
class TBanTable {
public:
    using TTime = std::chrono::steady_clock::time_point;

    struct TRule {
        int Connects = 0;  // at least 2
        std::chrono::seconds Within{0};
        std::chrono::seconds For{0};
    };

    static constexpr std::size_t StandardMaxCounters = 65536;
    static constexpr std::size_t StandardMaxBans = 65536;
    // What the counts may take: 65,536 addresses up to about 25 connects
    // each, fewer addresses for a larger count.
    static constexpr std::size_t CounterMemory = 16 * 1024 * 1024;

    // The bound of counted addresses for a rule of Connects connects.
    static std::size_t CounterBoundFor(int Connects);

    enum class TAnswer { Admitted, Banned, BanStarted };

    struct TEnded {
        platform::IpAddress Address;
        bool Early = false;  // ended for want of room, not by its time
    };

    struct TConnect {
        TAnswer Answer = TAnswer::Admitted;
        TTime Until{};              // the ban's end, for Banned and BanStarted
        int Connects = 0;           // within the window, this one included
        std::vector<TEnded> Ended;  // bans that ended by now, this address's own among them
    };

    TBanTable(TRule Rule, TTime Start, std::size_t MaxCounters = StandardMaxCounters,
              std::size_t MaxBans = StandardMaxBans);

    // One connect from address at now. Ends the bans that are due first.
    TConnect Connect(platform::IpAddress Address, TTime Now);
    // Ends the bans that are due by now and forgets counts older than the window.
    std::vector<TEnded> Sweep(TTime Now);

    bool Banned(platform::IpAddress Address) const { return FBans.count(Address) != 0; }
    std::size_t Counters() const { return FCounters.size(); }
    std::size_t Bans() const { return FBans.size(); }

private:
    using TTicks = std::uint32_t;  // milliseconds since FEpoch

    struct TCounter {
        std::vector<TTicks> Times;  // oldest first, all within the window
        std::list<platform::IpAddress>::iterator Place;
    };

    TTicks Ticks(TTime Now);
    void DropOld(TCounter& Counter, TTicks Now) const;
    void EndDueBans(TTime Now, std::vector<TEnded>& Ended);
    void Forget(platform::IpAddress Address);

    TRule FRule;
    TTicks FWithin;
    std::size_t FMaxCounters;
    std::size_t FMaxBans;
    TTime FEpoch;
    std::unordered_map<platform::IpAddress, TCounter> FCounters;
    std::list<platform::IpAddress> FRecent;  // counted addresses, the latest caller first
    std::unordered_map<platform::IpAddress, TTime> FBans;
    // Bans in the order they started; with one For, also the order they end.
    std::deque<std::pair<platform::IpAddress, TTime>> FBanOrder;
};

}  // namespace nodes
