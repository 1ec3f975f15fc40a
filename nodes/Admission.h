#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nodes/AccessLists.h"
#include "nodes/AddressCounts.h"
#include "nodes/BanTable.h"
#include "nodes/DefenceSection.h"

namespace nodes {

class TAdmissionUpkeep;

// The defences of the node service, by the caller's address: the block and
// allow lists, the automatic ban and the limit of callers online per address.
// The lists judge the address itself; the limit and the ban count an IPv6
// caller by its network (Ipv6Prefix bits, a /64 by default: one subscriber
// usually holds a whole /64), an IPv4 caller by its address. Two calls make up a caller's way in,
// for Telnet and web callers alike:
//   Admit(ip, port)       at accept, before a byte is sent; a caller it refuses
//                          is closed unanswered;
//   HoldOnline(ip, port)  when the caller goes online, before it takes a node;
//                          the hold is kept until the caller is gone.
// Every refusal is logged ("refused from=IP:PORT reason=...", summarised per
// address and reason in a storm), and so are a ban's start and end.
class TAdmission {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    using TOnlineHold = TAddressCounts::THold;

    enum class TVerdict { Admitted, Blocked, NotAllowed, Banned, Gone };

    explicit TAdmission(
        TDefenceSettings Settings, TClock Clock = [] { return std::chrono::steady_clock::now(); });
    TAdmission(const TAdmission&) = delete;
    TAdmission& operator=(const TAdmission&) = delete;
    ~TAdmission();

    // Reads the lists, then starts the thread that reads them again when their
    // files change and ends bans on time (only where there are lists or bans).
    void Start();
    // Ends that thread; admission goes on with the lists and bans as they are.
    void Stop();

    // An address that is no IP address (a peer the socket could not name) is Gone.
    TVerdict Admit(std::string_view Ip, std::uint16_t Port);
    // Nothing when the address has its limit of callers online (logged as
    // over-limit); the caller then gets OverLimitText and is let go.
    std::optional<TOnlineHold> HoldOnline(std::string_view Ip, std::uint16_t Port);
    const std::string& OverLimitText() const { return FSettings.OverLimitText; }

    // Ends the bans that are due and logs their end; the upkeep calls it every second.
    void Sweep();

    const TDefenceSettings& Settings() const { return FSettings; }
    // Addresses counted for the ban, and bans in force (for the soak's checks).
    std::size_t BanCounters() const;
    std::size_t Bans() const;

private:
    // What the limit and the ban count the caller by.
    platform::IpNetwork CountedNetwork(const platform::IpAddress& Address) const;
    void LogBanEnds(const std::vector<TBanTable::TEnded>& Ended) const;

    const TDefenceSettings FSettings;
    const TClock FClock;
    std::unique_ptr<TAccessLists> FLists;     // null: no lists
    std::unique_ptr<TAddressCounts> FCounts;  // null: no limit
    mutable std::mutex FBanLock;
    std::unique_ptr<TBanTable> FBans;  // null: no ban
    std::unique_ptr<TAdmissionUpkeep> FUpkeep;
};

}  // namespace nodes
