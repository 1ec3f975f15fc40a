#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/IpNetwork.h"

namespace platform {

// A set of IPv4 and IPv6 networks, for asking whether an address is in any of them in
// logarithmic time however long the list: kept as sorted ranges per family, overlapping and
// adjacent ones merged. An IPv4 caller is looked up among the IPv4 networks only, so that an
// IPv6 network such as ::/0 never holds it.
class NetworkSet {
public:
    NetworkSet() = default;
    explicit NetworkSet(const std::vector<IpNetwork>& networks);

    bool contains(const IpAddress& address) const noexcept;
    bool empty() const noexcept { return ipv4Ranges_.empty() && ipv6Ranges_.empty(); }
    // Ranges after merging, for tests.
    std::size_t rangeCount() const noexcept { return ipv4Ranges_.size() + ipv6Ranges_.size(); }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ipv4Ranges_;  // first, last; sorted
    std::vector<std::pair<IpAddress, IpAddress>> ipv6Ranges_;
};

}  // namespace platform
