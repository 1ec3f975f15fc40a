/*
 * Takes a caller's first line off a byte source and leaves what follows it in place.
 * drainFirstLine goes round in wait, peek and take: the peek finds the line feed, and the take
 * then removes only the bytes up to it. HeldBytesSource gives recv-like answers over a string that
 * its pump refills, so the loop needs no case of its own for relayed streams. nothingYet reads
 * errno, so it has to be called straight after the read it judges.
 */
#include "platform/FirstLineDrain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/SystemError.h"

namespace platform {

const char* drainEndName(DrainResult::End end) noexcept {
    switch (end) {
        case DrainResult::End::Line:
            return "line";
        case DrainResult::End::Pause:
            return "pause";
        case DrainResult::End::ByteCap:
            return "bytes";
        case DrainResult::End::TimeCap:
            return "time";
    }
    return "pause";
}

// The deadline is fixed once, so pumps that bring no bytes share one timeout instead of each
// starting a new one.
bool HeldBytesSource::wait(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (held_.empty() && !ended_()) {
        // Bytes or the end may have come although the pump reported a quiet wait, so both are
        // looked at again.
        if (!pump_(until)) {
            return !held_.empty() || ended_();
        }
    }
    return true;
}

ssize_t HeldBytesSource::copy(char* buffer, std::size_t size, bool taking) {
    // Held bytes go out before the end is told, so an ended stream still gives its last ones.
    if (held_.empty()) {
        if (ended_()) {
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    const std::size_t count = std::min(size, held_.size());
    std::memcpy(buffer, held_.data(), count);
    if (taking) {
        held_.erase(0, count);
    }
    return static_cast<ssize_t>(count);
}

bool nothingYet(ssize_t result) noexcept {
    return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void failReceive(ssize_t result) {
    if (result == 0) {
        throw ConnectionClosed("connection closed by peer");
    }
    throwSystemError("recv");
}

DrainResult drainFirstLine(DrainSource& source, std::chrono::milliseconds waitTimeout,
                           const DrainLimits& limits) {
    const auto started = source.now();
    DrainResult result;
    // Allocated when bytes come and freed when the drain ends: a caller that
    // stays online holds no buffer of ours.
    std::unique_ptr<char[]> buffer;
    for (;;) {
        if (result.bytes >= limits.maxBytes) {
            result.end = DrainResult::End::ByteCap;
            return result;
        }
        if (source.now() - started >= limits.maxTotal) {
            result.end = DrainResult::End::TimeCap;
            return result;
        }
        if (!source.wait(waitTimeout)) {
            result.end = DrainResult::End::Pause;
            return result;
        }
        if (!buffer) {
            // Plain new leaves the bytes unset, where make_unique would zero them first.
            buffer.reset(new char[DrainChunk]);
        }
        // A look first: bytes past the line feed must stay where they are.
        const std::size_t room = std::min(DrainChunk, limits.maxBytes - result.bytes);
        // room is at least 1 here because the cap check has passed; a peek of size 0 would return
        // 0 and pass for the end of the stream.
        const ssize_t seen = source.peek(buffer.get(), room);
        if (seen <= 0) {
            if (nothingYet(seen)) {
                continue;
            }
            failReceive(seen);
        }
        const auto looked = static_cast<std::size_t>(seen);
        const void* lineFeed = std::memchr(buffer.get(), '\n', looked);
        // With "ab\ncd" in the buffer the line feed is at offset 2, so wanted is 3 and "cd" stays
        // in the source.
        const std::size_t wanted =
            lineFeed != nullptr
                ? static_cast<std::size_t>(static_cast<const char*>(lineFeed) - buffer.get()) + 1
                : looked;
        // The bytes looked at are the first to come, so this takes no more than them.
        const ssize_t taken = source.take(buffer.get(), wanted);
        if (taken <= 0) {
            if (nothingYet(taken)) {
                continue;
            }
            failReceive(taken);
        }
        result.bytes += static_cast<std::size_t>(taken);
        // A take may give fewer bytes than wanted and stop short of the line feed; the next round
        // then finds it again.
        if (lineFeed != nullptr && static_cast<std::size_t>(taken) == wanted) {
            result.end = DrainResult::End::Line;
            return result;
        }
    }
}

}  // namespace platform
