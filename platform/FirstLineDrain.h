#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// The peer closed its side, or a read found the connection already closed.
class ConnectionClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds the drain as a whole; reaching either ends it the way a quiet wait
// does, so a caller that floods without a line feed cannot hold it forever.
struct DrainLimits {
    std::size_t maxBytes = 64 * 1024;
    std::chrono::milliseconds maxTotal{2000};
};

// How a drain ended and how many bytes it took off the source.
struct DrainResult {
    enum class End { Line, Pause, ByteCap, TimeCap };
    End end = End::Pause;
    std::size_t bytes = 0;
};

const char* drainEndName(DrainResult::End end) noexcept;  // line, pause, bytes, time

// Where a drain takes a caller's bytes from: a socket, or the bytes a relay
// holds for its BBS. peek and take answer as recv(MSG_DONTWAIT) does, with
// and without MSG_PEEK: the count of bytes, 0 at the end of the stream, -1
// with errno (EAGAIN: nothing yet). take never gives more than size bytes,
// and the bytes that peek showed are the first that take gives.
class DrainSource {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~DrainSource() = default;
    virtual ssize_t peek(char* buffer, std::size_t size) = 0;
    virtual ssize_t take(char* buffer, std::size_t size) = 0;
    // Waits at most timeout for bytes or the end of the stream: false when
    // the wait passed quietly. Throws when the wait itself fails.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
    virtual Clock::time_point now() { return Clock::now(); }
};

// The bytes a relay has taken out of its caller's stream (a WebSocket, an SSH
// channel) and holds for its BBS, as a drain's source: ended tells the end of
// the caller's stream once the bytes are gone, and pump moves the relay on
// until the time given, false when it passed quietly.
class HeldBytesSource : public DrainSource {
public:
    HeldBytesSource(std::string& held, std::function<bool()> ended,
                    std::function<bool(Clock::time_point)> pump)
        : held_(held), ended_(std::move(ended)), pump_(std::move(pump)) {}

    ssize_t peek(char* buffer, std::size_t size) override { return copy(buffer, size, false); }
    ssize_t take(char* buffer, std::size_t size) override { return copy(buffer, size, true); }
    bool wait(std::chrono::milliseconds timeout) override;

private:
    ssize_t copy(char* buffer, std::size_t size, bool taking);

    std::string& held_;
    std::function<bool()> ended_;
    std::function<bool(Clock::time_point)> pump_;
};

// For readers of a DrainSource: a peek or take that found nothing yet, and
// the end of the stream (0: ConnectionClosed) or a failure (std::system_error
// "recv") that a result of 0 or -1 means otherwise.
bool nothingYet(ssize_t result) noexcept;
[[noreturn]] void failReceive(ssize_t result);

// How much the drain looks at in one go.
inline constexpr std::size_t DrainChunk = 32768;

// Swallows the caller's first line: takes bytes up to and including the
// first LF, and never a byte past it, so that whatever the caller typed after
// it stays for the BBS. Without a LF it takes what comes until a wait of
// waitTimeout passes quietly or a limit is reached. Throws ConnectionClosed at
// the end of the stream, and std::system_error
// ("recv") when the source fails.
DrainResult drainFirstLine(DrainSource& source, std::chrono::milliseconds waitTimeout,
                           const DrainLimits& limits = {});

}  // namespace platform
