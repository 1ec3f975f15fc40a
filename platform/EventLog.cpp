#include "platform/EventLog.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/SystemError.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds LimitWindow{1};
// Lines come in bursts (four or so per caller): the writer waits this long
// after the first of them, or until this many are queued, and writes them in
// one go. A write and a wake-up per line would cost more than the lines.
constexpr std::chrono::milliseconds GatherTime{20};
constexpr std::size_t GatherLines = 256;
// The most the writer puts into one write.
constexpr std::size_t BlockBytes = 64 * 1024;
// Sources tracked at once by writeLimited; beyond it a new source is written
// unlimited, which the queue bound still caps.
constexpr std::size_t MaxLimitedSources = 65536;

bool printable(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

void appendEscaped(std::string& out, std::string_view value) {
    static constexpr char Hex[] = "0123456789abcdef";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (printable(byte)) {
            out += c;
        } else {
            out += "\\x";
            out += Hex[byte >> 4];
            out += Hex[byte & 0xf];
        }
    }
}

void appendQuoted(std::string& out, std::string_view value) {
    out += '"';
    appendEscaped(out, value.substr(0, LogLine::MaxTextBytes));
    out += '"';
    if (value.size() > LogLine::MaxTextBytes) {
        out += "...";  // outside the quotes: a cut is never mistaken for the text
    }
}

// Our own values are never meant to hold a blank or a control byte; should one
// slip through, it cannot split the field.
void appendWord(std::string& out, std::string_view value) {
    const std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
        const auto byte = static_cast<unsigned char>(out[i]);
        if (byte <= 0x20 || byte >= 0x7f || byte == '"') {
            out[i] = '?';
        }
    }
}

// Digits of value, zero-padded to width, at out; returns the end.
char* putDigits(char* out, unsigned long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// A stderr that is the journal's stream, as systemd.exec(5) describes it.
bool isJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ " at out (TimestampBytes long). By hand: the
// calendar arithmetic takes no lock, as gmtime's time zone lock would, and
// no format string is parsed for every line.
constexpr std::size_t TimestampBytes = 25;
void putUtcTimestamp(char* out) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> time{floor<milliseconds>(now - day)};
    out = putDigits(out, static_cast<unsigned>(std::clamp(static_cast<int>(date.year()), 0, 9999)),
                    4);
    *out++ = '-';
    out = putDigits(out, static_cast<unsigned>(date.month()), 2);
    *out++ = '-';
    out = putDigits(out, static_cast<unsigned>(date.day()), 2);
    *out++ = 'T';
    out = putDigits(out, static_cast<unsigned long long>(time.hours().count()), 2);
    *out++ = ':';
    out = putDigits(out, static_cast<unsigned long long>(time.minutes().count()), 2);
    *out++ = ':';
    out = putDigits(out, static_cast<unsigned long long>(time.seconds().count()), 2);
    *out++ = '.';
    out = putDigits(out, static_cast<unsigned long long>(time.subseconds().count()), 3);
    *out++ = 'Z';
    *out = ' ';
}

// Writes all of text, waiting while a non-blocking descriptor is full. False
// when the descriptor refuses it for good.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = retryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            retryOnEintr([&] { return ::poll(&ready, 1, -1); });
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

LogLine::LogLine(std::string_view event) {
    line_.reserve(192);  // most lines fit: one allocation for the line
    appendWord(line_, event);
}

LogLine& LogLine::word(std::string_view key, std::string_view value) {
    line_ += ' ';
    appendWord(line_, key);
    line_ += '=';
    appendWord(line_, value);
    return *this;
}

LogLine& LogLine::number(std::string_view key, long long value) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    return word(key, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

LogLine& LogLine::text(std::string_view key, std::string_view value) {
    line_ += ' ';
    appendWord(line_, key);
    line_ += '=';
    appendQuoted(line_, value);
    return *this;
}

LogLine& LogLine::address(std::string_view key, std::string_view ip, std::uint16_t port) {
    // An IPv6 address in brackets, so that its port cannot be read as one more group.
    if (ip.find(':') != std::string_view::npos) {
        word(key, std::string("[").append(ip).append("]"));
    } else {
        word(key, ip);
    }
    char digits[8];
    digits[0] = ':';
    const auto result = std::to_chars(digits + 1, std::end(digits), port);
    line_.append(digits, result.ptr);
    return *this;
}

LogLine& LogLine::seconds(std::string_view key, std::chrono::nanoseconds value) {
    const auto milliseconds = static_cast<unsigned long long>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(value).count()));
    char text[32];
    const auto whole = std::to_chars(std::begin(text), std::end(text) - 4, milliseconds / 1000);
    *whole.ptr = '.';
    char* end = putDigits(whole.ptr + 1, milliseconds % 1000, 3);
    return word(key, std::string_view(text, static_cast<std::size_t>(end - text)));
}

std::string quotedLogText(std::string_view value) {
    std::string out;
    out.reserve(std::min(value.size(), LogLine::MaxTextBytes) + 8);
    appendQuoted(out, value);
    return out;
}

std::string cutLogLine(std::string_view line, std::size_t maxBytes) {
    if (line.size() <= maxBytes) {
        return std::string(line);
    }
    constexpr std::string_view Mark = "...";
    // Whole units only: a byte, or an escape inside quotes (\" \\ \xhh).
    std::size_t end = 0;
    bool inside = false;
    while (end < line.size()) {
        std::size_t length = 1;
        bool insideAfter = inside;
        if (inside && line[end] == '\\') {
            length = end + 1 < line.size() && line[end + 1] == 'x' ? 4 : 2;
        } else if (line[end] == '"') {
            insideAfter = !inside;
        }
        if (end + length + (insideAfter ? 1 : 0) + Mark.size() > maxBytes) {
            break;
        }
        inside = insideAfter;
        end += length;
    }
    std::string cut(line.substr(0, end));
    if (inside) {
        cut += '"';
    }
    if (cut.size() + Mark.size() <= maxBytes) {
        cut += Mark;
    }
    return cut;
}

struct EventLog::State {
    struct Window {
        Clock::time_point opened;
        Severity severity = Severity::Info;
        std::string kind;
        std::string source;
        std::uint64_t suppressed = 0;
    };

    std::atomic<LogLevel> level{LogLevel::All};

    mutable std::mutex lock;
    std::condition_variable wake;     // the writer: lines queued, or a flush asks
    std::condition_variable drained;  // a flush: the writer has written everything
    std::deque<std::string> queue;
    bool writing = false;
    bool started = false;
    bool stopping = false;
    std::thread writer;
    int fd = -1;
    std::atomic<bool> journal{false};
    int flushes = 0;                  // flushes waiting: the writer writes at once
    std::uint64_t dropped = 0;        // since the last report of them
    std::uint64_t droppedEvents = 0;  // counted only by summaries that were dropped
    EventLogStats totals;
    std::unordered_map<std::string, Window> windows;

    // The line as written: priority or time, the text within the bound, LF.
    std::string format(Severity severity, std::string_view text) const {
        std::string line;
        line.reserve(text.size() + TimestampBytes + 1);
        if (journal.load(std::memory_order_relaxed)) {
            line += severity == Severity::Error ? "<3>" : "<6>";
        } else {
            line.resize(TimestampBytes);
            putUtcTimestamp(line.data());
        }
        const std::size_t room = MaxLineBytes - 1 - std::min(line.size(), MaxLineBytes - 1);
        if (text.size() <= room) {
            line.append(text);
        } else {
            line += cutLogLine(text, room);
        }
        line += '\n';
        return line;
    }

    // With the lock held.
    void push(std::string line) {
        if (queue.size() >= QueueLines) {
            ++dropped;
            ++totals.dropped;
            return;
        }
        queue.push_back(std::move(line));
        // The first line wakes the writer, which then gathers; a full batch
        // ends its wait early. Other lines wake nobody.
        if (queue.size() == 1 || queue.size() == GatherLines) {
            wake.notify_one();
        }
    }

    // With the lock held.
    void enqueue(Severity severity, std::string_view text) { push(format(severity, text)); }

    // With the lock held.
    void report(Window& window) {
        if (window.suppressed == 0) {
            return;
        }
        std::string text = window.kind;
        if (!window.source.empty()) {
            text += " from=" + window.source;
        }
        text += " more=" + std::to_string(window.suppressed) + " seconds=1";
        if (queue.size() >= QueueLines) {
            droppedEvents += window.suppressed;
        }
        enqueue(window.severity, text);
        window.suppressed = 0;
    }

    // With the lock held: the counts of windows that have closed (or of all, for a flush).
    void summarise(Clock::time_point now, bool all) {
        for (auto it = windows.begin(); it != windows.end();) {
            if (!all && now - it->second.opened < LimitWindow) {
                ++it;
                continue;
            }
            report(it->second);
            it = windows.erase(it);
        }
    }

    // With the lock held: the count of lost lines, once there is room for it.
    void reportDropped() {
        if (dropped > 0 && queue.size() < QueueLines) {
            std::string text = "log-dropped lines=" + std::to_string(dropped);
            if (droppedEvents > 0) {
                text += " events=" + std::to_string(droppedEvents);
            }
            dropped = 0;
            droppedEvents = 0;
            enqueue(Severity::Error, text);
        }
    }

    bool idle() const { return queue.empty() && !writing && dropped == 0; }

    void run() {
        // Made once, so that the writer never needs memory for its work: a
        // failed allocation here (an address-space limit) would end the
        // program. Clearing keeps what they hold.
        std::string block;
        block.reserve(BlockBytes + EventLog::MaxLineBytes);
        std::deque<std::string> batch;
        std::unique_lock hold(lock);
        for (;;) {
            wake.wait_for(hold, LimitWindow,
                          [&] { return !queue.empty() || dropped > 0 || stopping; });
            if (!queue.empty() && !stopping && flushes == 0) {
                wake.wait_for(hold, GatherTime, [&] {
                    return stopping || flushes > 0 || queue.size() >= GatherLines;
                });
            }
            try {
                summarise(Clock::now(), stopping);
                reportDropped();
            } catch (const std::bad_alloc&) {
                // Without memory for a summary's line: what it would have
                // said is lost, the lines already queued are not.
            }
            if (queue.empty()) {
                drained.notify_all();
                if (stopping) {
                    return;
                }
                continue;
            }
            batch.swap(queue);
            writing = true;
            hold.unlock();
            block.clear();
            for (const std::string& line : batch) {
                // One write for many lines, but never a line split across two.
                if (block.size() + line.size() > BlockBytes) {
                    writeAll(fd, block);
                    block.clear();
                }
                block += line;
            }
            // A descriptor that refuses the lines for good loses them; nothing
            // is left to tell.
            writeAll(fd, block);
            hold.lock();
            totals.written += batch.size();
            batch.clear();
            writing = false;
            if (idle()) {
                drained.notify_all();
            }
        }
    }
};

EventLog::EventLog() : state_(std::make_unique<State>()) {}

EventLog::~EventLog() {
    {
        std::lock_guard hold(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (state_->writer.joinable()) {
        state_->writer.join();
    }
}

EventLog& EventLog::instance() {
    static EventLog& log = *new EventLog;
    return log;
}

void EventLog::start(int fd) {
    std::lock_guard hold(state_->lock);
    if (state_->started) {
        return;
    }
    state_->fd = fd;
    state_->journal = isJournalStream(fd);
    // Lines queued before the start were formatted for a terminal; under the
    // journal their timestamps would only repeat its own, which does no harm.
    state_->started = true;
    state_->writer = std::thread([state = state_.get()] { state->run(); });
}

void EventLog::setLevel(LogLevel level) noexcept {
    state_->level = level;
}

LogLevel EventLog::level() const noexcept {
    return state_->level;
}

bool EventLog::enabled(Severity severity) const noexcept {
    switch (state_->level.load()) {
        case LogLevel::All:
            return true;
        case LogLevel::Errors:
            return severity == Severity::Error;
        case LogLevel::Off:
            return false;
    }
    return false;
}

void EventLog::write(Severity severity, const LogLine& line) {
    if (!enabled(severity)) {
        return;
    }
    // Formatted before the lock: writers only meet for the queue itself.
    std::string formatted = state_->format(severity, line.str());
    std::lock_guard hold(state_->lock);
    state_->push(std::move(formatted));
}

void EventLog::writeLimited(Severity severity, std::string_view kind, std::string_view source,
                            const LogLine& line) {
    if (!enabled(severity)) {
        return;
    }
    std::string key;
    key.reserve(kind.size() + source.size() + 1);
    key.append(kind).append(1, '\0').append(source);
    // Formatted before the lock, as write() does; a line that the window then
    // only counts has cost its formatting and nothing under the lock.
    std::string formatted = state_->format(severity, line.str());
    std::lock_guard hold(state_->lock);
    // Read under the lock: a writer held up past a second would otherwise open
    // a window that the sweep has already closed, and write a line twice.
    const auto now = Clock::now();
    auto& windows = state_->windows;
    if (auto found = windows.find(key); found != windows.end()) {
        State::Window& window = found->second;
        if (now - window.opened < LimitWindow) {
            ++window.suppressed;
            return;
        }
        state_->report(window);  // the last second's count before the new event
        window.opened = now;
    } else if (windows.size() < MaxLimitedSources) {
        State::Window window;
        window.opened = now;
        window.severity = severity;
        window.kind = kind;
        appendWord(window.source, source);
        windows.emplace(std::move(key), std::move(window));
    }
    state_->push(std::move(formatted));
}

bool EventLog::flush(std::chrono::milliseconds within) {
    std::unique_lock hold(state_->lock);
    state_->summarise(Clock::now(), true);
    if (!state_->started) {
        return state_->queue.empty();
    }
    ++state_->flushes;
    state_->wake.notify_one();
    const bool done = state_->drained.wait_for(hold, within, [&] { return state_->idle(); });
    --state_->flushes;
    return done;
}

EventLogStats EventLog::stats() const {
    std::lock_guard hold(state_->lock);
    return state_->totals;
}

}  // namespace platform
