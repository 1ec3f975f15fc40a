#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// How much the log writes: every event, only the errors, or nothing.
enum class LogLevel { All, Errors, Off };

enum class Severity { Info, Error };

// The bytes of a line being built: in place while they fit, as all but the
// longest lines do, so that building a line needs no memory (which an
// address-space limit can deny); beyond that they move to the heap.
class LineBytes {
public:
    static constexpr std::size_t InPlaceBytes = 512;

    LineBytes() = default;
    LineBytes(const LineBytes& other);
    LineBytes& operator=(const LineBytes& other);

    void append(std::string_view bytes);
    void push_back(char byte) { append(std::string_view(&byte, 1)); }
    std::string_view view() const noexcept;

private:
    char inPlace_[InPlaceBytes];
    std::size_t size_ = 0;
    std::string moved_;  // every byte, once they outgrew inPlace_
};

// One event as a line: the event's name, then key=value fields, in the order
// added. Our own values (numbers, addresses taken from a socket, fixed words)
// stand bare; every text that comes from outside goes through text(), which
// quotes it, escapes quotes, backslashes and every byte outside printable
// ASCII, and cuts it at MaxTextBytes, so that no value can forge a line or a
// field.
class LogLine {
public:
    static constexpr std::size_t MaxTextBytes = 200;

    explicit LogLine(std::string_view event);

    // A value of ours, written as it stands; it must hold no blank or control byte.
    LogLine& word(std::string_view key, std::string_view value);
    LogLine& number(std::string_view key, long long value);
    // A text from outside: a settings value, a program name, a header.
    LogLine& text(std::string_view key, std::string_view value);
    // The peer of a socket as IP:PORT.
    LogLine& address(std::string_view key, std::string_view ip, std::uint16_t port);
    // A duration in seconds with three decimals (S.SSS).
    LogLine& seconds(std::string_view key, std::chrono::nanoseconds value);

    std::string_view str() const noexcept { return line_.view(); }

private:
    LineBytes line_;
};

// The quoted, escaped and cut form of an outside text, as LogLine::text writes it.
std::string quotedLogText(std::string_view value);

// A line of fields cut to at most maxBytes, as the log writes an overlong
// one: never inside an escape, a quoted text cut open is closed again, and
// "..." marks the cut.
std::string cutLogLine(std::string_view line, std::size_t maxBytes);

struct EventLogStats {
    std::uint64_t written = 0;  // lines handed to the output
    std::uint64_t dropped = 0;  // lines lost to a full queue (each also counted in a summary)
};

// The process's event log on one descriptor (standard error). Writers never
// block and never touch the descriptor: lines go to a bounded queue that one
// writer thread drains, so a stalled reader holds up nothing but that thread.
// When the queue is full a line is counted instead, and the count is written
// as a line of its own once there is room again.
//
// Under systemd, when JOURNAL_STREAM names the output, lines carry a syslog
// priority prefix and no timestamp (the journal adds its own); elsewhere each
// line starts with an ISO 8601 UTC time.
class EventLog {
public:
    static constexpr std::size_t MaxLineBytes = 1024;
    static constexpr std::size_t QueueLines = 8192;
    // The queue's room in bytes, made at the start: a queue of lines that
    // average more than 128 bytes fills before QueueLines.
    static constexpr std::size_t QueueBytes = 1024 * 1024;
    // Sources that writeLimited tracks at once, in a table made at the start;
    // beyond it, and for a kind or source longer than a window keeps, an
    // event is written unlimited, which the queue bound still caps.
    static constexpr std::size_t MaxLimitedSources = 8192;

    // The one log of the process, never destroyed (threads that outlive main may still log).
    static EventLog& instance();

    // A log of its own, for tests: its destructor writes what is queued and
    // ends its writer thread.
    EventLog();
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Starts the writer thread on fd (standard error unless a test says otherwise).
    // Lines logged before start() wait in the queue. Calling it again does nothing.
    void start(int fd = 2);

    void setLevel(LogLevel level) noexcept;
    LogLevel level() const noexcept;
    // Whether a line of this severity would be written now; lets a caller skip building it.
    bool enabled(Severity severity) const noexcept;

    void info(const LogLine& line) { write(Severity::Info, line); }
    void error(const LogLine& line) { write(Severity::Error, line); }
    void write(Severity severity, const LogLine& line);

    // For events that a storm can repeat: within each second, the first event
    // of a kind from one source is written and the rest are only counted; the
    // count then follows as one line "KIND from=SOURCE more=N seconds=1" (no
    // from= for an empty source). kind is the event and its reason in our own
    // words ("refused reason=banned"); source is the address the event came
    // from (taken from the socket), never a text from outside. An event whose
    // line finds the queue full is counted in its summary instead. Once the
    // log is made, this needs no memory (nor does write()): a line built
    // within LineBytes::InPlaceBytes is accounted for even when no
    // allocation succeeds.
    void writeLimited(Severity severity, std::string_view kind, std::string_view source,
                      const LogLine& line);
    // An event for writeLimited whose line could not be built (no memory for
    // it): counted in its kind's summary all the same.
    void countLimited(Severity severity, std::string_view kind, std::string_view source);

    // Writes the summaries that are due, then waits at most `within` for the
    // queue to drain. For the end of the process; returns false on time-out.
    bool flush(std::chrono::milliseconds within);

    EventLogStats stats() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Shorthands for EventLog::instance().info / .error.
inline void logInfo(const LogLine& line) {
    EventLog::instance().info(line);
}
inline void logError(const LogLine& line) {
    EventLog::instance().error(line);
}

}  // namespace platform
