#include "platform/NetworkSet.h"

#include <algorithm>

namespace platform {

NetworkSet::NetworkSet(const std::vector<Ipv4Network>& networks) {
    ranges_.reserve(networks.size());
    for (const Ipv4Network& network : networks) {
        ranges_.emplace_back(network.address, network.address | ~network.mask());
    }
    std::sort(ranges_.begin(), ranges_.end());
    std::size_t kept = 0;
    for (const auto& range : ranges_) {
        // 64 bits, so that a range ending at 255.255.255.255 never wraps to "adjacent".
        if (kept > 0 && std::uint64_t{range.first} <= std::uint64_t{ranges_[kept - 1].second} + 1) {
            ranges_[kept - 1].second = std::max(ranges_[kept - 1].second, range.second);
        } else {
            ranges_[kept++] = range;
        }
    }
    ranges_.resize(kept);
    ranges_.shrink_to_fit();
}

bool NetworkSet::contains(std::uint32_t address) const noexcept {
    // The last range that starts at or below the address is the only candidate.
    auto after = std::upper_bound(
        ranges_.begin(), ranges_.end(), address,
        [](std::uint32_t value, const auto& range) { return value < range.first; });
    return after != ranges_.begin() && address <= std::prev(after)->second;
}

}  // namespace platform
