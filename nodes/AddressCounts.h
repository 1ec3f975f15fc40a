#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/IpNetwork.h"

namespace nodes {

// How many callers are online from each IPv4 address, against a limit per
// address. A place is taken as a THold, which gives it back when it goes, on
// whatever way the caller leaves; holds keep the counts alive by themselves.
// Only addresses with a caller online are kept, so the memory follows the
// callers online.
class TAddressCounts {
    struct TState;

public:
    class THold {
    public:
        THold() = default;  // holds nothing
        THold(THold&& Other) noexcept;
        THold& operator=(THold&& Other) noexcept;
        THold(const THold&) = delete;
        THold& operator=(const THold&) = delete;
        ~THold() { Release(); }

        // Gives the place back now; later calls do nothing.
        void Release() noexcept;

    private:
        friend class TAddressCounts;
        THold(std::shared_ptr<TState> State, platform::IpAddress Address)
            : FState(std::move(State)), FAddress(Address) {}

        std::shared_ptr<TState> FState;
        platform::IpAddress FAddress;
    };

    explicit TAddressCounts(int Limit);

    // A place for one more caller from address; nothing when Limit are online from it.
    std::optional<THold> TryHold(platform::IpAddress Address);

    int Online(platform::IpAddress Address) const;
    // Addresses with a caller online.
    std::size_t Addresses() const;
    int Limit() const { return FLimit; }

private:
    int FLimit;
    std::shared_ptr<TState> FState;
};

}  // namespace nodes
