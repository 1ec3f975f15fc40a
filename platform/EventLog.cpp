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
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/StormWindows.h"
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

bool printable(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

// Out is a std::string or a LineBytes.
template <typename Out>
void appendEscaped(Out& out, std::string_view value) {
    static constexpr char Hex[] = "0123456789abcdef";
    while (!value.empty()) {
        // Runs of plain bytes in one go.
        const auto plain = std::find_if(value.begin(), value.end(), [](char c) {
            return c == '"' || c == '\\' || !printable(static_cast<unsigned char>(c));
        });
        const auto run = static_cast<std::size_t>(plain - value.begin());
        out.append(value.substr(0, run));
        value.remove_prefix(run);
        if (value.empty()) {
            break;
        }
        const char c = value.front();
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            const char escape[] = {'\\', c};
            out.append(std::string_view(escape, 2));
        } else {
            const char escape[] = {'\\', 'x', Hex[byte >> 4], Hex[byte & 0xf]};
            out.append(std::string_view(escape, 4));
        }
        value.remove_prefix(1);
    }
}

template <typename Out>
void appendQuoted(Out& out, std::string_view value) {
    out.push_back('"');
    appendEscaped(out, value.substr(0, LogLine::MaxTextBytes));
    out.push_back('"');
    if (value.size() > LogLine::MaxTextBytes) {
        out.append("...");  // outside the quotes: a cut is never mistaken for the text
    }
}

// Our own values are never meant to hold a blank or a control byte; should one
// slip through, it cannot split the field.
void appendWord(LineBytes& out, std::string_view value) {
    while (!value.empty()) {
        const auto plain = std::find_if(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte >= 0x7f || byte == '"';
        });
        const auto run = static_cast<std::size_t>(plain - value.begin());
        out.append(value.substr(0, run));
        value.remove_prefix(run);
        if (!value.empty()) {
            out.push_back('?');
            value.remove_prefix(1);
        }
    }
}

// Where a line too long for maxBytes is cut: the bytes kept, whether a quote
// must close them, and whether the "..." mark fits after.
struct LineCut {
    std::size_t keep = 0;
    bool closeQuote = false;
    bool mark = false;
};

constexpr std::string_view CutMark = "...";

LineCut planCut(std::string_view line, std::size_t maxBytes) {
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
        if (end + length + (insideAfter ? 1 : 0) + CutMark.size() > maxBytes) {
            break;
        }
        inside = insideAfter;
        end += length;
    }
    const std::size_t cut = end + (inside ? 1 : 0);
    return {end, inside, cut + CutMark.size() <= maxBytes};
}

// The cut form of line at out (room for maxBytes); returns its size.
std::size_t putCutLine(char* out, std::string_view line, std::size_t maxBytes) {
    const LineCut cut = planCut(line, maxBytes);
    std::memcpy(out, line.data(), cut.keep);
    std::size_t size = cut.keep;
    if (cut.closeQuote) {
        out[size++] = '"';
    }
    if (cut.mark) {
        std::memcpy(out + size, CutMark.data(), CutMark.size());
        size += CutMark.size();
    }
    return size;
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

LineBytes::LineBytes(const LineBytes& other) {
    append(other.view());
}

LineBytes& LineBytes::operator=(const LineBytes& other) {
    if (this != &other) {
        LineBytes copy(other);
        moved_.swap(copy.moved_);
        std::memcpy(inPlace_, copy.inPlace_, copy.size_);
        size_ = copy.size_;
    }
    return *this;
}

void LineBytes::append(std::string_view bytes) {
    if (moved_.empty() && size_ + bytes.size() <= InPlaceBytes) {
        std::memcpy(inPlace_ + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
        return;
    }
    if (moved_.empty()) {
        moved_.reserve(2 * InPlaceBytes + bytes.size());
        moved_.append(inPlace_, size_);
    }
    moved_.append(bytes);
}

std::string_view LineBytes::view() const noexcept {
    return moved_.empty() ? std::string_view(inPlace_, size_) : std::string_view(moved_);
}

LogLine::LogLine(std::string_view event) {
    appendWord(line_, event);
}

LogLine& LogLine::word(std::string_view key, std::string_view value) {
    line_.push_back(' ');
    appendWord(line_, key);
    line_.push_back('=');
    appendWord(line_, value);
    return *this;
}

LogLine& LogLine::number(std::string_view key, long long value) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    return word(key, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

LogLine& LogLine::text(std::string_view key, std::string_view value) {
    line_.push_back(' ');
    appendWord(line_, key);
    line_.push_back('=');
    appendQuoted(line_, value);
    return *this;
}

LogLine& LogLine::address(std::string_view key, std::string_view ip, std::uint16_t port) {
    line_.push_back(' ');
    appendWord(line_, key);
    line_.push_back('=');
    // An IPv6 address in brackets, so that its port cannot be read as one more group.
    const bool brackets = ip.find(':') != std::string_view::npos;
    if (brackets) {
        line_.push_back('[');
    }
    appendWord(line_, ip);
    if (brackets) {
        line_.push_back(']');
    }
    char digits[8];
    digits[0] = ':';
    const auto result = std::to_chars(digits + 1, std::end(digits), port);
    line_.append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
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
    std::string cut(maxBytes, '\0');
    cut.resize(putCutLine(cut.data(), line, maxBytes));
    return cut;
}

namespace {

// Formatted lines end to end, in room made once.
class LineBlock {
public:
    explicit LineBlock(std::size_t capacity)
        : bytes_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

    bool fits(std::size_t bytes) const noexcept {
        return lines_ < EventLog::QueueLines && size_ + bytes <= capacity_;
    }
    void append(std::string_view line) noexcept {
        std::memcpy(bytes_.get() + size_, line.data(), line.size());
        size_ += line.size();
        ++lines_;
    }
    std::string_view text() const noexcept { return {bytes_.get(), size_}; }
    std::size_t lines() const noexcept { return lines_; }
    bool empty() const noexcept { return lines_ == 0; }
    void clear() noexcept {
        size_ = 0;
        lines_ = 0;
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::size_t lines_ = 0;
};

// A line as written, at most MaxLineBytes, built where it needs no memory.
struct FormattedLine {
    char bytes[EventLog::MaxLineBytes];
    std::size_t size = 0;
    std::string_view view() const noexcept { return {bytes, size}; }
};

}  // namespace

struct EventLog::State {
    std::atomic<LogLevel> level{LogLevel::All};

    mutable std::mutex lock;
    std::condition_variable wake;     // the writer: lines queued, or a flush asks
    std::condition_variable drained;  // a flush: the writer has written everything
    // Writers fill one block while the writer writes the other; both are
    // made here, so that no line needs memory once the log exists.
    LineBlock filling{QueueBytes};
    LineBlock spare{QueueBytes};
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
    StormWindows windows{MaxLimitedSources};

    // The line as written: priority or time, the text within the bound, LF.
    void format(Severity severity, std::string_view text, FormattedLine& line) const {
        std::size_t size = 0;
        if (journal.load(std::memory_order_relaxed)) {
            std::memcpy(line.bytes, severity == Severity::Error ? "<3>" : "<6>", 3);
            size = 3;
        } else {
            putUtcTimestamp(line.bytes);
            size = TimestampBytes;
        }
        const std::size_t room = MaxLineBytes - 1 - size;
        if (text.size() <= room) {
            std::memcpy(line.bytes + size, text.data(), text.size());
            size += text.size();
        } else {
            size += putCutLine(line.bytes + size, text, room);
        }
        line.bytes[size++] = '\n';
        line.size = size;
    }

    // With the lock held. False when the queue is full: the line is not
    // queued, and the caller counts it.
    bool tryPush(std::string_view line) {
        if (!filling.fits(line.size())) {
            return false;
        }
        filling.append(line);
        // The first line wakes the writer, which then gathers; a full batch
        // ends its wait early. Other lines wake nobody.
        if (filling.lines() == 1 || filling.lines() == GatherLines) {
            wake.notify_one();
        }
        return true;
    }

    // With the lock held: a line that finds the queue full is lost and counted.
    void push(std::string_view line) {
        if (!tryPush(line)) {
            ++dropped;
            ++totals.dropped;
        }
    }

    // With the lock held: formats and queues our own text (a summary).
    bool tryEnqueue(Severity severity, std::string_view text) {
        FormattedLine line;
        format(severity, text, line);
        return tryPush(line.view());
    }

    // With the lock held.
    void report(StormWindow& window) {
        if (window.suppressed == 0) {
            return;
        }
        LineBytes text;
        text.append(window.kind());
        if (!window.source().empty()) {
            text.append(" from=");
            appendWord(text, window.source());
        }
        char digits[24];
        const auto count = std::to_chars(std::begin(digits), std::end(digits), window.suppressed);
        text.append(" more=");
        text.append(std::string_view(digits, static_cast<std::size_t>(count.ptr - digits)));
        text.append(" seconds=1");
        if (!tryEnqueue(window.severity, text.view())) {
            ++dropped;
            ++totals.dropped;
            droppedEvents += window.suppressed;
        }
        window.suppressed = 0;
    }

    // With the lock held: the counts of windows that have closed (or of all, for a flush).
    void summarise(Clock::time_point now, bool all) {
        windows.closeDue(now, LimitWindow, all, [this](StormWindow& window) { report(window); });
    }

    // With the lock held: the count of lost lines, once there is room for it.
    void reportDropped() {
        if (dropped == 0) {
            return;
        }
        LineBytes text;
        text.append("log-dropped lines=");
        char digits[24];
        auto end = std::to_chars(std::begin(digits), std::end(digits), dropped);
        text.append(std::string_view(digits, static_cast<std::size_t>(end.ptr - digits)));
        if (droppedEvents > 0) {
            text.append(" events=");
            end = std::to_chars(std::begin(digits), std::end(digits), droppedEvents);
            text.append(std::string_view(digits, static_cast<std::size_t>(end.ptr - digits)));
        }
        if (tryEnqueue(Severity::Error, text.view())) {
            dropped = 0;
            droppedEvents = 0;
        }
    }

    bool idle() const { return filling.empty() && !writing && dropped == 0; }

    // Writes the line (none: counts the event) unless kind's window from
    // source has already written one within the second.
    void limit(Severity severity, std::string_view kind, std::string_view source,
               const FormattedLine* formatted);

    // Writes the lines of block, many to a write but never a line split
    // across two. A descriptor that refuses them for good loses them;
    // nothing is left to tell.
    void writeOut(std::string_view block) const {
        while (!block.empty()) {
            std::size_t size = block.size();
            if (size > BlockBytes) {
                const std::size_t lineEnd = block.rfind('\n', BlockBytes - 1);
                size = lineEnd == std::string_view::npos ? BlockBytes : lineEnd + 1;
            }
            writeAll(fd, block.substr(0, size));
            block.remove_prefix(size);
        }
    }

    void run() {
        std::unique_lock hold(lock);
        for (;;) {
            wake.wait_for(hold, LimitWindow,
                          [&] { return !filling.empty() || dropped > 0 || stopping; });
            if (!filling.empty() && !stopping && flushes == 0) {
                wake.wait_for(hold, GatherTime, [&] {
                    return stopping || flushes > 0 || filling.lines() >= GatherLines;
                });
            }
            summarise(Clock::now(), stopping);
            reportDropped();
            if (filling.empty()) {
                drained.notify_all();
                if (stopping) {
                    return;
                }
                continue;
            }
            std::swap(filling, spare);
            writing = true;
            hold.unlock();
            writeOut(spare.text());
            hold.lock();
            totals.written += spare.lines();
            spare.clear();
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
    FormattedLine formatted;
    state_->format(severity, line.str(), formatted);
    std::lock_guard hold(state_->lock);
    state_->push(formatted.view());
}

void EventLog::writeLimited(Severity severity, std::string_view kind, std::string_view source,
                            const LogLine& line) {
    if (!enabled(severity)) {
        return;
    }
    // Formatted before the lock, as write() does; a line that the window then
    // only counts has cost its formatting and nothing under the lock.
    FormattedLine formatted;
    state_->format(severity, line.str(), formatted);
    state_->limit(severity, kind, source, &formatted);
}

void EventLog::countLimited(Severity severity, std::string_view kind, std::string_view source) {
    if (enabled(severity)) {
        state_->limit(severity, kind, source, nullptr);
    }
}

void EventLog::State::limit(Severity severity, std::string_view kind, std::string_view source,
                            const FormattedLine* formatted) {
    std::lock_guard hold(lock);
    // Read under the lock: a writer held up past a second would otherwise open
    // a window that the sweep has already closed, and write a line twice.
    const auto now = Clock::now();
    StormWindow* window = windows.find(kind, source);
    if (window != nullptr) {
        if (now - window->opened < LimitWindow) {
            ++window->suppressed;
            return;
        }
        report(*window);  // the last second's count before the new event
        window->opened = now;
    } else {
        window = windows.open(kind, source, severity, now);
    }
    if (formatted == nullptr || !tryPush(formatted->view())) {
        // No line, or no room for it: its window's summary counts the event instead.
        if (window != nullptr) {
            ++window->suppressed;
        } else {
            ++dropped;
            ++totals.dropped;
        }
    }
}

bool EventLog::flush(std::chrono::milliseconds within) {
    std::unique_lock hold(state_->lock);
    state_->summarise(Clock::now(), true);
    if (!state_->started) {
        return state_->filling.empty();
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
