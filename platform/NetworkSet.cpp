#include "platform/NetworkSet.h"

#include <algorithm>

namespace platform {

namespace {

// True when `next` is `last` + 1, so that two ranges touch; the highest address has no successor.
bool follows(std::uint32_t last, std::uint32_t next) {
    return last != UINT32_MAX && next == last + 1;
}
bool follows(const IpAddress& last, const IpAddress& next) {
    if (last.low != UINT64_MAX) {
        return next.high == last.high && next.low == last.low + 1;
    }
    return last.high != UINT64_MAX && next.high == last.high + 1 && next.low == 0;
}

// Sorts the ranges and merges those that overlap or touch.
template <typename Address>
void mergeRanges(std::vector<std::pair<Address, Address>>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept = 0;
    for (const auto& range : ranges) {
        if (kept > 0 && (range.first <= ranges[kept - 1].second ||
                         follows(ranges[kept - 1].second, range.first))) {
            ranges[kept - 1].second = std::max(ranges[kept - 1].second, range.second);
        } else {
            ranges[kept++] = range;
        }
    }
    ranges.resize(kept);
    ranges.shrink_to_fit();
}

template <typename Address>
bool inRanges(const std::vector<std::pair<Address, Address>>& ranges, const Address& address) {
    // The last range that starts at or below the address is the only candidate.
    auto after = std::upper_bound(
        ranges.begin(), ranges.end(), address,
        [](const Address& value, const auto& range) { return value < range.first; });
    return after != ranges.begin() && address <= std::prev(after)->second;
}

}  // namespace

NetworkSet::NetworkSet(const std::vector<IpNetwork>& networks) {
    for (const IpNetwork& network : networks) {
        if (network.isIpv4()) {
            ipv4Ranges_.emplace_back(network.address.ipv4(), network.last().ipv4());
        } else {
            ipv6Ranges_.emplace_back(network.address, network.last());
        }
    }
    mergeRanges(ipv4Ranges_);
    mergeRanges(ipv6Ranges_);
}

bool NetworkSet::contains(const IpAddress& address) const noexcept {
    return address.isIpv4() ? inRanges(ipv4Ranges_, address.ipv4())
                            : inRanges(ipv6Ranges_, address);
}

}  // namespace platform
