#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace web {

// Bounds the handshakes open at once, in all and per address, so that callers
// who connect and say nothing cannot hold every thread. A slot is held from
// the accept until the request has been answered or has become a caller.
class THandshakeSlots {
public:
    class TSlot {
    public:
        TSlot() = default;
        TSlot(TSlot&& Other) noexcept;
        TSlot& operator=(TSlot&& Other) noexcept;
        TSlot(const TSlot&) = delete;
        TSlot& operator=(const TSlot&) = delete;
        ~TSlot() { Release(); }
        explicit operator bool() const { return FOwner != nullptr; }
        void Release() noexcept;

    private:
        friend class THandshakeSlots;
        TSlot(std::shared_ptr<THandshakeSlots> Owner, std::string Address, bool Counted)
            : FOwner(std::move(Owner)), FAddress(std::move(Address)), FCounted(Counted) {}
        std::shared_ptr<THandshakeSlots> FOwner;
        std::string FAddress;
        bool FCounted = false;
    };

    THandshakeSlots(std::size_t MaxOpen, std::size_t MaxPerAddress)
        : FMaxOpen(MaxOpen), FMaxPerAddress(MaxPerAddress) {}

    // An empty slot when the limit is reached. PerAddress false: only the
    // total counts (a trusted proxy, which speaks for many callers).
    static TSlot Enter(const std::shared_ptr<THandshakeSlots>& Slots, const std::string& Address,
                       bool PerAddress);

    std::size_t Open() const;

private:
    void Leave(const std::string& Address, bool Counted) noexcept;

    const std::size_t FMaxOpen;
    const std::size_t FMaxPerAddress;
    mutable std::mutex FLock;
    std::size_t FOpen = 0;
    std::map<std::string, std::size_t> FPerAddress;
};

}  // namespace web
