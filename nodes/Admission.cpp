/*
 * Judges a caller first by the lists and then by the ban table, and separately hands out places
 * under the per-address limit. Each defence is an object that exists only when its setting is on,
 * so a null pointer means that step is skipped. The ban table is shared between calls to Admit and
 * the upkeep thread's Sweep, and FBanLock guards it; the lists and the counts have locks of their
 * own. Start loads the lists before the upkeep thread runs, so it belongs before the first Admit.
 */
#include "nodes/Admission.h"

#include <ctime>

#include "nodes/AdmissionUpkeep.h"
#include "nodes/NodeEvents.h"
#include "platform/EventLog.h"
#include "platform/IpNetwork.h"

namespace nodes {
namespace {

// The words the ban and unban lines use for what is counted: an IPv4 address, an IPv6 network.
std::string CountedText(const platform::IpNetwork& Counted) {
    return Counted.isIpv4() ? platform::formatIpAddress(Counted.address) : Counted.str();
}

// A refusal's network= field: the network an IPv6 caller was counted by; none for IPv4.
std::string CountedNetworkText(const platform::IpNetwork& Counted) {
    return Counted.isIpv4() ? std::string() : Counted.str();
}

// The wall-clock time of a steady-clock moment, in the log's form.
std::string UtcText(std::chrono::steady_clock::time_point When,
                    std::chrono::steady_clock::time_point Now) {
    // A steady-clock value has no calendar date, so its distance from Now is added to the wall
    // clock: a ban ending 600 seconds after Now, logged at 12:00:00, reads 12:10:00.
    const auto Wall = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(When - Now);
    const std::time_t Seconds = std::chrono::system_clock::to_time_t(Wall);
    std::tm Parts{};
    ::gmtime_r(&Seconds, &Parts);
    char Text[32];
    std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Parts);
    return Text;
}

}  // namespace

// FSettings and FClock are declared before the defences, so they are ready when the table is built
// from them here.
TAdmission::TAdmission(TDefenceSettings Settings, TClock Clock)
    : FSettings(std::move(Settings)), FClock(std::move(Clock)) {
    if (!FSettings.BlockList.empty() || !FSettings.AllowList.empty()) {
        FLists = std::make_unique<TAccessLists>(FSettings.BlockList, FSettings.AllowList);
    }
    if (FSettings.PerAddress > 0) {
        FCounts = std::make_unique<TAddressCounts>(FSettings.PerAddress);
    }
    if (FSettings.BansOn()) {
        FBans = std::make_unique<TBanTable>(
            TBanTable::TRule{FSettings.BanConnects, std::chrono::seconds(FSettings.BanWithin),
                             std::chrono::seconds(FSettings.BanFor)},
            FClock(), TBanTable::CounterBoundFor(FSettings.BanConnects));
    }
}

TAdmission::~TAdmission() {
    // The upkeep's callbacks use this object, so its thread must be joined before the members go.
    Stop();
}

void TAdmission::Start() {
    // Stop keeps the upkeep object, so a Start after Stop returns here too.
    if (FUpkeep) {
        return;
    }
    if (FLists) {
        FLists->LoadAll();
    }
    // The per-address limit needs no upkeep: its holds give their places back by themselves.
    if (!FLists && !FBans) {
        return;
    }
    TAdmissionUpkeep::TTasks Tasks;
    if (FLists) {
        Tasks.Watched = FLists->Paths();
        Tasks.Reload = [this](const std::string& Path) { FLists->Reload(Path); };
    }
    if (FBans) {
        Tasks.Sweep = [this] { Sweep(); };
    }
    try {
        FUpkeep = std::make_unique<TAdmissionUpkeep>(std::move(Tasks));
    } catch (const std::exception& Error) {
        // The lists stay as read and bans still end when next looked at; only
        // reloads and the timely end of a ban are lost, which the log says.
        platform::logError(platform::LogLine("defences-not-kept").text("error", Error.what()));
    }
}

void TAdmission::Stop() {
    if (FUpkeep) {
        FUpkeep->Stop();
    }
}

TAdmission::TVerdict TAdmission::Admit(std::string_view Ip, std::uint16_t Port) {
    const std::optional<platform::IpAddress> Address = platform::parseIpAddress(Ip);
    if (!Address) {
        return TVerdict::Gone;
    }
    // Logged in our own writing of the address, whatever the caller passed.
    const std::string Peer = platform::formatIpAddress(*Address);
    // The lists come before the ban, so a connect they refuse is never counted towards one.
    if (FLists) {
        switch (FLists->Check(*Address)) {
            case TAccessLists::TAnswer::Blocked:
                LogRefused({Peer, Port}, "blocked");
                return TVerdict::Blocked;
            case TAccessLists::TAnswer::NotAllowed:
                LogRefused({Peer, Port}, "not-allowed");
                return TVerdict::NotAllowed;
            case TAccessLists::TAnswer::Admitted:
                break;
        }
    }
    if (!FBans) {
        return TVerdict::Admitted;
    }
    const platform::IpNetwork Counted = CountedNetwork(*Address);
    TBanTable::TConnect Connect;
    // One reading of the clock serves both the table and the log line, so the logged end matches
    // the ban's.
    const auto Now = FClock();
    {
        // The lock covers the table alone; logging happens after it is released, so writing a line
        // does not delay other callers.
        std::lock_guard Hold(FBanLock);
        Connect = FBans->Connect(Counted.address, Now);
    }
    // Connect also ends bans that have run out, so their ends are logged here as well as from
    // Sweep.
    LogBanEnds(Connect.Ended);
    // The connect that starts a ban is itself refused: with BanConnects at 5, the fifth within the
    // window logs a ban line and then falls through to the refusal below.
    if (Connect.Answer == TBanTable::TAnswer::BanStarted) {
        platform::logInfo(platform::LogLine("ban")
                              .word("from", CountedText(Counted))
                              .number("connects", Connect.Connects)
                              .number("seconds", FSettings.BanWithin)
                              .word("until", UtcText(Connect.Until, Now)));
    }
    if (Connect.Answer == TBanTable::TAnswer::Admitted) {
        return TVerdict::Admitted;
    }
    LogRefused({Peer, Port}, "banned", {}, CountedNetworkText(Counted));
    return TVerdict::Banned;
}

std::optional<TAdmission::TOnlineHold> TAdmission::HoldOnline(std::string_view Ip,
                                                              std::uint16_t Port) {
    const std::optional<platform::IpAddress> Address = platform::parseIpAddress(Ip);
    // An empty hold is still a value, so the caller goes ahead uncounted. Only an optional without
    // a value means refused.
    if (!FCounts || !Address) {
        return TOnlineHold();
    }
    const platform::IpNetwork Counted = CountedNetwork(*Address);
    // The hold must be kept by the caller of this method; dropping it frees the place at once.
    std::optional<TOnlineHold> Hold = FCounts->TryHold(Counted.address);
    if (!Hold) {
        LogRefused({platform::formatIpAddress(*Address), Port}, "over-limit", {},
                   CountedNetworkText(Counted));
    }
    return Hold;
}

void TAdmission::Sweep() {
    if (!FBans) {
        return;
    }
    std::vector<TBanTable::TEnded> Ended;
    {
        std::lock_guard Hold(FBanLock);
        // The clock is read with the lock already held, so time spent waiting for it is not
        // missed.
        Ended = FBans->Sweep(FClock());
    }
    LogBanEnds(Ended);
}

platform::IpNetwork TAdmission::CountedNetwork(const platform::IpAddress& Address) const {
    if (Address.isIpv4()) {
        // The full prefix keeps the whole address, so two IPv4 callers share a count only if their
        // addresses are equal.
        return {Address, 128};
    }
    // Masking gives callers of one network the same key. With a prefix of 64, addresses that
    // differ only in their last 64 bits count together.
    return {Address.masked(FSettings.Ipv6Prefix), FSettings.Ipv6Prefix};
}

void TAdmission::LogBanEnds(const std::vector<TBanTable::TEnded>& Ended) const {
    for (const TBanTable::TEnded& End : Ended) {
        platform::LogLine Line("unban");
        // The table stores only the masked address. Masking it again changes nothing, so this
        // recovers the network that the ban line named.
        Line.word("from", CountedText(CountedNetwork(End.Address)));
        if (End.Early) {
            Line.word("reason", "table-full");
        }
        platform::logInfo(Line);
    }
}

std::size_t TAdmission::BanCounters() const {
    // The upkeep thread may be sweeping the table at this moment, so even reading a size needs the
    // lock.
    std::lock_guard Hold(FBanLock);
    return FBans ? FBans->Counters() : 0;
}

std::size_t TAdmission::Bans() const {
    std::lock_guard Hold(FBanLock);
    return FBans ? FBans->Bans() : 0;
}

}  // namespace nodes
