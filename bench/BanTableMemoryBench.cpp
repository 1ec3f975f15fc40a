// The ban table's memory with every count full and with every ban taken, for IPv4 and IPv6
// callers: heap bytes in use (mallinfo2) after filling, less before.
//   BanTableMemoryBench
#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "nodes/BanTable.h"

namespace {

using nodes::TBanTable;

std::size_t HeapInUse() {
    return mallinfo2().uordblks;
}

platform::IpAddress Caller(bool Ipv6, std::uint64_t Number) {
    // IPv6 callers each from a /64 of their own, as the admission counts them.
    return Ipv6 ? platform::IpAddress{0x20010db800000000ULL | Number, 0}
                : platform::IpAddress::fromIpv4(0x0A000000U + static_cast<std::uint32_t>(Number));
}

void FullCounts(int Connects, bool Ipv6) {
    const auto Start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    const std::size_t Before = HeapInUse();
    {
        // Connects - 1 connects each: every count full, no ban.
        TBanTable Table({Connects, std::chrono::seconds(86400), std::chrono::seconds(60)}, Start,
                        TBanTable::CounterBoundFor(Connects));
        const std::size_t Addresses = TBanTable::CounterBoundFor(Connects);
        for (int Round = 0; Round < Connects - 1; ++Round) {
            for (std::size_t I = 0; I < Addresses; ++I) {
                Table.Connect(Caller(Ipv6, I), Start + std::chrono::milliseconds(Round));
            }
        }
        std::printf("counts banconnects=%d %s addresses=%zu heap=%.1f MB\n", Connects,
                    Ipv6 ? "ipv6" : "ipv4", Table.Counters(),
                    static_cast<double>(HeapInUse() - Before) / 1e6);
    }
}

void FullBans(bool Ipv6) {
    const auto Start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    TBanTable Table({2, std::chrono::seconds(10), std::chrono::seconds(3600)}, Start, 1024);
    const std::size_t Before = HeapInUse();
    for (std::size_t I = 0; I < TBanTable::StandardMaxBans; ++I) {
        Table.Connect(Caller(Ipv6, I), Start);
        Table.Connect(Caller(Ipv6, I), Start);
    }
    std::printf("bans %s bans=%zu heap=%.1f MB\n", Ipv6 ? "ipv6" : "ipv4", Table.Bans(),
                static_cast<double>(HeapInUse() - Before) / 1e6);
}

}  // namespace

int main() {
    for (const bool Ipv6 : {false, true}) {
        for (const int Connects : {10, 25, 100}) {
            FullCounts(Connects, Ipv6);
        }
        FullBans(Ipv6);
    }
    return 0;
}
