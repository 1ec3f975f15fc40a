#include "web/HandshakeSlots.h"

namespace web {

THandshakeSlots::TSlot::TSlot(TSlot&& Other) noexcept
    : FOwner(std::move(Other.FOwner)),
      FAddress(std::move(Other.FAddress)),
      FCounted(Other.FCounted) {
    Other.FOwner.reset();
}

THandshakeSlots::TSlot& THandshakeSlots::TSlot::operator=(TSlot&& Other) noexcept {
    if (this != &Other) {
        Release();
        FOwner = std::move(Other.FOwner);
        FAddress = std::move(Other.FAddress);
        FCounted = Other.FCounted;
        Other.FOwner.reset();
    }
    return *this;
}

void THandshakeSlots::TSlot::Release() noexcept {
    if (FOwner) {
        FOwner->Leave(FAddress, FCounted);
        FOwner.reset();
    }
}

THandshakeSlots::TSlot THandshakeSlots::Enter(const std::shared_ptr<THandshakeSlots>& Slots,
                                              const std::string& Address, bool PerAddress) {
    std::lock_guard lock(Slots->FLock);
    if (Slots->FOpen >= Slots->FMaxOpen) {
        return {};
    }
    if (PerAddress) {
        std::size_t& mine = Slots->FPerAddress[Address];
        if (mine >= Slots->FMaxPerAddress) {
            if (mine == 0) {
                Slots->FPerAddress.erase(Address);
            }
            return {};
        }
        ++mine;
    }
    ++Slots->FOpen;
    return TSlot(Slots, Address, PerAddress);
}

std::size_t THandshakeSlots::Open() const {
    std::lock_guard lock(FLock);
    return FOpen;
}

void THandshakeSlots::Leave(const std::string& Address, bool Counted) noexcept {
    std::lock_guard lock(FLock);
    --FOpen;
    if (Counted) {
        const auto entry = FPerAddress.find(Address);
        if (entry != FPerAddress.end() && --entry->second == 0) {
            FPerAddress.erase(entry);
        }
    }
}

}  // namespace web
