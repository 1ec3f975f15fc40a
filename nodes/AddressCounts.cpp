/*
 * Counts callers per address in a map behind a mutex, both in a state object shared with the
 * holds. TryHold adds one and hands out a THold; releasing or destroying that hold takes the one
 * away and drops the entry at zero. Because each hold shares ownership of the state, it can
 * outlive the TAddressCounts that issued it.
 */
#include "nodes/AddressCounts.h"

#include <mutex>
#include <unordered_map>

namespace nodes {

struct TAddressCounts::TState {
    mutable std::mutex Lock;
    std::unordered_map<platform::IpAddress, int> Online;
};

TAddressCounts::TAddressCounts(int Limit) : FLimit(Limit), FState(std::make_shared<TState>()) {}

std::optional<TAddressCounts::THold> TAddressCounts::TryHold(platform::IpAddress Address) {
    std::lock_guard hold(FState->Lock);
    // Looking up a new address inserts it with 0. With a limit of 2, the third caller finds 2 here
    // and is turned away.
    int& online = FState->Online[Address];
    if (online >= FLimit) {
        if (online == 0) {
            FState->Online.erase(Address);  // a limit of 0 admits no one, and keeps nothing
        }
        return std::nullopt;
    }
    ++online;
    return THold(FState, Address);
}

int TAddressCounts::Online(platform::IpAddress Address) const {
    std::lock_guard hold(FState->Lock);
    const auto found = FState->Online.find(Address);
    return found == FState->Online.end() ? 0 : found->second;
}

std::size_t TAddressCounts::Addresses() const {
    std::lock_guard hold(FState->Lock);
    return FState->Online.size();
}

// Moving empties the source's pointer, so its destructor gives nothing back and the place is
// counted once.
TAddressCounts::THold::THold(THold&& Other) noexcept
    : FState(std::move(Other.FState)), FAddress(Other.FAddress) {}

TAddressCounts::THold& TAddressCounts::THold::operator=(THold&& Other) noexcept {
    if (this != &Other) {
        // The place already held goes back first; overwriting it would leave its count raised for
        // good.
        Release();
        FState = std::move(Other.FState);
        FAddress = Other.FAddress;
    }
    return *this;
}

void TAddressCounts::THold::Release() noexcept {
    if (!FState) {
        return;
    }
    {
        // The inner block unlocks before the reset below, which may destroy the state and its
        // mutex with it.
        std::lock_guard hold(FState->Lock);
        const auto found = FState->Online.find(FAddress);
        if (found != FState->Online.end() && --found->second <= 0) {
            FState->Online.erase(found);
        }
    }
    FState.reset();
}

}  // namespace nodes
