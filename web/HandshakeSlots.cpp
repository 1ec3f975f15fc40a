/*
 * Keeps a table of open handshakes behind one lock and hands out move-only slots, each of which
 * takes its entry out again when released. Enter checks the address's limit, then the total, and
 * ends a slow request only when the table is full. The thread of a request ended this way learns
 * of it from FinishReading, which it must call before it closes its socket.
 */
#include "web/HandshakeSlots.h"

#include <sys/socket.h>

namespace web {

THandshakeSlots::TSlot::TSlot(TSlot&& Other) noexcept
    : FOwner(std::move(Other.FOwner)), FId(Other.FId) {
    Other.FOwner.reset();
}

THandshakeSlots::TSlot& THandshakeSlots::TSlot::operator=(TSlot&& Other) noexcept {
    if (this != &Other) {
        // Gives back the handshake this slot still holds; overwriting FOwner alone would leave
        // that entry counted for good.
        Release();
        FOwner = std::move(Other.FOwner);
        FId = Other.FId;
        Other.FOwner.reset();
    }
    return *this;
}

void THandshakeSlots::TSlot::Release() noexcept {
    if (FOwner) {
        FOwner->Leave(FId);
        FOwner.reset();
    }
}

bool THandshakeSlots::TSlot::FinishReading() noexcept {
    return FOwner && FOwner->FinishReading(FId);
}

THandshakeSlots::TSlot THandshakeSlots::Enter(const std::shared_ptr<THandshakeSlots>& Slots,
                                              const std::string& Address, bool PerAddress,
                                              int Socket) {
    std::lock_guard lock(Slots->FLock);
    if (PerAddress) {
        const auto mine = Slots->FPerAddress.find(Address);
        // Comes before MakeRoom, so that a caller over its own limit pushes nobody else out.
        if (mine != Slots->FPerAddress.end() && mine->second >= Slots->FMaxPerAddress) {
            return {};
        }
    }
    if (Slots->FEntries.size() >= Slots->FMaxOpen && !Slots->MakeRoom()) {
        return {};
    }
    if (PerAddress) {
        // Looked up afresh, since MakeRoom may just have erased this address's count.
        ++Slots->FPerAddress[Address];
    }
    const std::uint64_t id = Slots->FNextId++;
    // Ids grow under the lock, so the map's order is the order of entry, which lets MakeRoom stop
    // at the first young one.
    Slots->FEntries.emplace(id, TEntry{Address, PerAddress, true, Slots->FClock(), Socket});
    return TSlot(Slots, id);
}

bool THandshakeSlots::MakeRoom() {
    const TTime now = FClock();
    for (auto entry = FEntries.begin(); entry != FEntries.end(); ++entry) {
        if (now - entry->second.Entered < GiveWayAfter) {
            return false;  // the rest came later still
        }
        // A request already read keeps its place, however old.
        if (entry->second.Reading) {
            // Its thread still reads and closes nothing before FinishReading,
            // which waits for our lock: the descriptor is still its socket.
            ::shutdown(entry->second.Socket, SHUT_RD);
            Forget(entry);
            return true;
        }
    }
    return false;
}

std::size_t THandshakeSlots::Open() const {
    std::lock_guard lock(FLock);
    return FEntries.size();
}

bool THandshakeSlots::FinishReading(std::uint64_t Id) noexcept {
    std::lock_guard lock(FLock);
    const auto entry = FEntries.find(Id);
    if (entry == FEntries.end()) {
        return true;
    }
    entry->second.Reading = false;
    return false;
}

void THandshakeSlots::Leave(std::uint64_t Id) noexcept {
    std::lock_guard lock(FLock);
    const auto entry = FEntries.find(Id);
    // An id whose place was taken has no entry left, and ids are not reused, so nothing is counted
    // down twice.
    if (entry != FEntries.end()) {
        Forget(entry);
    }
}

void THandshakeSlots::Forget(TEntries::iterator Entry) noexcept {
    if (Entry->second.Counted) {
        const auto count = FPerAddress.find(Entry->second.Address);
        // Dropping a count at zero keeps the map to addresses with an open handshake.
        if (count != FPerAddress.end() && --count->second == 0) {
            FPerAddress.erase(count);
        }
    }
    FEntries.erase(Entry);
}

}  // namespace web
