#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/EventLog.h"

namespace platform {

// One second of one kind of event from one source, as EventLog::writeLimited
// counts it.
class StormWindow {
public:
    static constexpr std::size_t MaxKindBytes = 48;
    static constexpr std::size_t MaxSourceBytes = 64;  // an IPv6 address with its zone

    std::chrono::steady_clock::time_point opened;
    Severity severity = Severity::Info;
    std::uint64_t suppressed = 0;  // events only counted since it opened

    std::string_view kind() const noexcept { return {kind_, kindSize_}; }
    std::string_view source() const noexcept { return {source_, sourceSize_}; }

private:
    friend class StormWindows;
    char kind_[MaxKindBytes];
    char source_[MaxSourceBytes];
    std::uint8_t kindSize_ = 0;
    std::uint8_t sourceSize_ = 0;
    std::uint32_t next_ = 0;  // the next in its bucket, or in the free list
    std::uint32_t live_ = 0;  // its place among the open windows
};

// The open windows, in a table made whole at the start: opening, finding and
// closing a window never needs memory, which the log must do without when an
// allocation fails (an address-space limit). The caller holds the log's lock.
class StormWindows {
public:
    explicit StormWindows(std::size_t capacity);

    StormWindow* find(std::string_view kind, std::string_view source) noexcept;
    // A new window; none when the table is full or the key is longer than a
    // window keeps (the event is then written unlimited).
    StormWindow* open(std::string_view kind, std::string_view source, Severity severity,
                      std::chrono::steady_clock::time_point now) noexcept;
    std::size_t size() const noexcept { return liveCount_; }

    // Hands each window opened at least `length` before now (every one, if
    // all) to close, then forgets it.
    template <typename Close>
    void closeDue(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::duration length, bool all, Close close) {
        for (std::size_t i = 0; i < liveCount_;) {
            StormWindow& window = slots_[live_[i]];
            if (!all && now - window.opened < length) {
                ++i;
                continue;
            }
            close(window);
            forget(live_[i]);  // the last open window moves to i
        }
    }

private:
    static constexpr std::uint32_t None = UINT32_MAX;

    std::size_t bucketOf(std::string_view kind, std::string_view source) const noexcept;
    void forget(std::uint32_t slot) noexcept;

    std::size_t capacity_;
    std::size_t bucketMask_;
    std::unique_ptr<StormWindow[]> slots_;
    std::unique_ptr<std::uint32_t[]> buckets_;  // the first window of each bucket
    std::unique_ptr<std::uint32_t[]> live_;     // the open windows' slots, in no order
    std::size_t liveCount_ = 0;
    std::uint32_t free_ = None;
};

}  // namespace platform
