#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace web {

// Bounds the handshakes open at once, in all and per address, so that callers
// who connect and say nothing cannot hold every thread. A slot is held from
// the accept until the request has been answered or has become a caller.
//
// An honest request's head arrives in milliseconds, so slow ones cannot keep
// the table: when it is full, a new request takes the place of the oldest one
// still being read after GiveWayAfter, whose reading is ended (a shutdown of
// its receiving side, which wakes its thread); only a table of younger
// requests refuses. Per address the limit holds as it is.
class THandshakeSlots {
public:
    using TTime = std::chrono::steady_clock::time_point;
    using TClock = std::function<TTime()>;

    static constexpr std::chrono::milliseconds GiveWayAfter{1000};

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
        // The reading of the request is over, whichever way: from now on its
        // socket may be closed, and the slot is no newer request's to take.
        // True when one took it meanwhile: the request has been ended for
        // slowness, and its socket reads nothing more.
        bool FinishReading() noexcept;

    private:
        friend class THandshakeSlots;
        TSlot(std::shared_ptr<THandshakeSlots> Owner, std::uint64_t Id)
            : FOwner(std::move(Owner)), FId(Id) {}
        std::shared_ptr<THandshakeSlots> FOwner;
        std::uint64_t FId = 0;
    };

    THandshakeSlots(
        std::size_t MaxOpen, std::size_t MaxPerAddress,
        TClock Clock = [] { return std::chrono::steady_clock::now(); })
        : FMaxOpen(MaxOpen), FMaxPerAddress(MaxPerAddress), FClock(std::move(Clock)) {}

    // An empty slot when the limit is reached. PerAddress false: only the
    // total counts (a trusted proxy, which speaks for many callers). Socket:
    // the request's, whose receiving side is shut down if a newer request
    // takes the slot while it is still read; it must stay open until
    // FinishReading.
    static TSlot Enter(const std::shared_ptr<THandshakeSlots>& Slots, const std::string& Address,
                       bool PerAddress, int Socket);

    std::size_t Open() const;

private:
    struct TEntry {
        std::string Address;
        bool Counted = false;  // in its address's count
        bool Reading = true;
        TTime Entered{};
        int Socket = -1;
    };
    using TEntries = std::map<std::uint64_t, TEntry>;  // by id: the oldest first

    void Leave(std::uint64_t Id) noexcept;
    bool FinishReading(std::uint64_t Id) noexcept;
    // Takes the place of the oldest request still read after GiveWayAfter;
    // false when there is none. FLock is held.
    bool MakeRoom();
    void Forget(TEntries::iterator Entry) noexcept;

    const std::size_t FMaxOpen;
    const std::size_t FMaxPerAddress;
    const TClock FClock;
    mutable std::mutex FLock;
    std::uint64_t FNextId = 1;
    TEntries FEntries;
    std::map<std::string, std::size_t> FPerAddress;
};

}  // namespace web
