#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/Ipv4Network.h"

namespace platform {

// A set of IPv4 networks, for asking whether an address is in any of them in
// logarithmic time however long the list: kept as sorted ranges, overlapping
// and adjacent ones merged.
class NetworkSet {
public:
    NetworkSet() = default;
    explicit NetworkSet(const std::vector<Ipv4Network>& networks);

    bool contains(std::uint32_t address) const noexcept;
    bool empty() const noexcept { return ranges_.empty(); }
    // Ranges after merging, for tests.
    std::size_t rangeCount() const noexcept { return ranges_.size(); }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // first, last; sorted
};

}  // namespace platform
