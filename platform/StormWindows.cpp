/*
 * Keeps the open windows in a fixed array of slots, found through hash buckets whose chains run
 * through next_. Free slots are chained through the same field, so a slot is in one chain or the
 * other. live_ lists the open slots without gaps, and each window stores its place there, so
 * forget need not search that list.
 */
#include "platform/StormWindows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace platform {

// None ends a chain, so the capacity stays below it. The bucket count is a power of two so that a
// mask can pick one: capacity 100 gives 256 buckets and mask 255.
StormWindows::StormWindows(std::size_t capacity)
    : capacity_(std::min<std::size_t>(capacity, None - 1)),
      bucketMask_(std::bit_ceil(std::max<std::size_t>(2 * capacity_, 2)) - 1),
      slots_(std::make_unique<StormWindow[]>(capacity_)),
      buckets_(std::make_unique_for_overwrite<std::uint32_t[]>(bucketMask_ + 1)),
      live_(std::make_unique_for_overwrite<std::uint32_t[]>(capacity_)) {
    std::fill_n(buckets_.get(), bucketMask_ + 1, None);
    for (std::size_t i = capacity_; i-- > 0;) {
        slots_[i].next_ = free_;
        free_ = static_cast<std::uint32_t>(i);
    }
}

std::size_t StormWindows::bucketOf(std::string_view kind, std::string_view source) const noexcept {
    const std::size_t hash = std::hash<std::string_view>{}(kind) ^
                             (std::hash<std::string_view>{}(source)*0x9e3779b97f4a7c15ull);
    return hash & bucketMask_;
}

StormWindow* StormWindows::find(std::string_view kind, std::string_view source) noexcept {
    for (std::uint32_t i = buckets_[bucketOf(kind, source)]; i != None; i = slots_[i].next_) {
        StormWindow& window = slots_[i];
        if (window.kind() == kind && window.source() == source) {
            return &window;
        }
    }
    return nullptr;
}

// Does not look for an open window with the same key; a second one would hide the first from find.
StormWindow* StormWindows::open(std::string_view kind, std::string_view source, Severity severity,
                                std::chrono::steady_clock::time_point now) noexcept {
    if (free_ == None || kind.size() > StormWindow::MaxKindBytes ||
        source.size() > StormWindow::MaxSourceBytes) {
        return nullptr;
    }
    const std::uint32_t slot = free_;
    StormWindow& window = slots_[slot];
    free_ = window.next_;
    std::memcpy(window.kind_, kind.data(), kind.size());
    window.kindSize_ = static_cast<std::uint8_t>(kind.size());
    std::memcpy(window.source_, source.data(), source.size());
    window.sourceSize_ = static_cast<std::uint8_t>(source.size());
    window.opened = now;
    window.severity = severity;
    window.suppressed = 0;
    std::uint32_t& bucket = buckets_[bucketOf(kind, source)];
    window.next_ = bucket;
    bucket = slot;
    window.live_ = static_cast<std::uint32_t>(liveCount_);
    live_[liveCount_++] = slot;
    return &window;
}

// The slot must be open: the walk along its chain does not stop at None.
void StormWindows::forget(std::uint32_t slot) noexcept {
    StormWindow& window = slots_[slot];
    std::uint32_t* link = &buckets_[bucketOf(window.kind(), window.source())];
    while (*link != slot) {
        link = &slots_[*link].next_;
    }
    *link = window.next_;
    // The last entry fills the gap: with live_ holding 7, 2, 5, forgetting slot 7 leaves 5, 2 and
    // gives slot 5 place 0.
    const std::uint32_t last = live_[--liveCount_];
    live_[window.live_] = last;
    slots_[last].live_ = window.live_;
    window.next_ = free_;
    free_ = slot;
}

}  // namespace platform
