#include "platform/EventLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CountedAllocations.h"
#include "TestSupport.h"
#include "platform/Pipe.h"
#include "platform/UniqueFd.h"

using namespace std::chrono_literals;
using platform::EventLog;
using platform::LogLevel;
using platform::LogLine;
using platform::Severity;

namespace {

struct Pipe {
    platform::UniqueFd read;
    platform::UniqueFd write;
    Pipe() {
        platform::PipeEnds ends = platform::openPipe();
        read = std::move(ends.readEnd);
        write = std::move(ends.writeEnd);
    }
};

// Everything the log wrote up to the end of the pipe.
std::string drain(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        result.push_back(text.substr(begin, end - begin));
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

// A log written to a pipe; the text it wrote once it has ended.
class PipeLog {
public:
    explicit PipeLog(LogLevel level = LogLevel::All) {
        log_ = std::make_unique<EventLog>();
        log_->setLevel(level);
        log_->start(pipe_.write.get());
    }
    EventLog& operator*() { return *log_; }
    EventLog* operator->() { return log_.get(); }
    std::string finish() {
        log_.reset();
        pipe_.write.reset();
        return drain(pipe_.read.get());
    }

private:
    Pipe pipe_;
    std::unique_ptr<EventLog> log_;
};

struct QuotingCase {
    const char* name;
    std::string value;
    std::string quoted;
};

class LogTextQuoting : public testing::TestWithParam<QuotingCase> {};

TEST_P(LogTextQuoting, EscapesEverythingThatCouldForgeALine) {
    EXPECT_EQ(platform::quotedLogText(GetParam().value), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogTextQuoting,
    testing::Values(
        QuotingCase{"Plain", "demo-bbs %N %H", "\"demo-bbs %N %H\""},
        QuotingCase{"Empty", "", "\"\""},
        QuotingCase{"LineBreaks", "a\r\nconnect from=6.6.6.6:1",
                    "\"a\\x0d\\x0aconnect from=6.6.6.6:1\""},
        QuotingCase{"QuotesAndBackslashes", "say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
        QuotingCase{"ControlAndHighBytes", std::string("\x1b[2J\x7f\xe9\0", 7),
                    "\"\\x1b[2J\\x7f\\xe9\\x00\""},
        QuotingCase{"CutAt200Bytes", std::string(300, 'x'), "\"" + std::string(200, 'x') + "\"..."},
        QuotingCase{"Exactly200Bytes", std::string(200, 'y'), "\"" + std::string(200, 'y') + "\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogLineTest, FieldsFollowTheEventInOrder) {
    const LogLine line = LogLine("connect")
                             .address("from", "127.0.0.1", 4711)
                             .number("node", 3)
                             .word("visibility", "Hidden")
                             .text("program", "/opt/demo bbs");
    EXPECT_EQ(line.str(),
              "connect from=127.0.0.1:4711 node=3 visibility=Hidden program=\"/opt/demo bbs\"");
}

TEST(LogLineTest, NumbersAndDurationsStandBare) {
    EXPECT_EQ(LogLine("ev")
                  .number("n", -42)
                  .number("big", 9007199254740993LL)
                  .seconds("s", 61'234'567us)
                  .seconds("short", 999us)
                  .seconds("never", -5ms)
                  .address("from", "10.0.0.2", 65535)
                  .str(),
              "ev n=-42 big=9007199254740993 s=61.234 short=0.000 never=0.000 from=10.0.0.2:65535");
}

TEST(LogLineTest, AWordCannotSplitItsField) {
    EXPECT_EQ(LogLine("ev").word("reason", "two words\n").str(), "ev reason=two?words?");
}

// Seconds since the epoch as the log stamps them, by the C library's own calendar.
std::string isoSeconds(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

TEST(EventLogTest, LinesStartWithAnIsoUtcTime) {
    PipeLog log;
    const auto before = std::chrono::system_clock::now();
    log->info(LogLine("first"));
    log->error(LogLine("second").number("n", 2));
    const auto after = std::chrono::system_clock::now();
    const auto written = lines(log.finish());
    ASSERT_EQ(written.size(), 2u);
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(written[0], match, stamped)) << written[0];
    EXPECT_EQ(match[1], "first");
    ASSERT_TRUE(std::regex_match(written[1], match, stamped)) << written[1];
    EXPECT_EQ(match[1], "second n=2");
    // The time of the write itself (ISO times order as text).
    const std::string stamp = written[0].substr(0, 19);
    EXPECT_LE(isoSeconds(before), stamp);
    EXPECT_GE(isoSeconds(after), stamp);
}

// Under systemd the journal stamps each line itself, and takes the priority
// from the prefix.
TEST(EventLogTest, OnTheJournalStreamLinesCarryAPriorityAndNoTime) {
    Pipe pipe;
    struct stat info {};
    ASSERT_EQ(::fstat(pipe.write.get(), &info), 0);
    const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    ASSERT_EQ(::setenv("JOURNAL_STREAM", stream.c_str(), 1), 0);
    {
        EventLog log;
        log.start(pipe.write.get());
        log.info(LogLine("served"));
        log.error(LogLine("failed"));
    }
    ::unsetenv("JOURNAL_STREAM");
    pipe.write.reset();
    EXPECT_EQ(drain(pipe.read.get()), "<6>served\n<3>failed\n");
}

TEST(EventLogTest, ALineIsCutAtItsBound) {
    PipeLog log;
    log->info(LogLine("long").word("x", std::string(5000, 'x')));
    const auto written = lines(log.finish());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].size() + 1, EventLog::MaxLineBytes);
}

struct CutCase {
    const char* name;
    std::string line;
    std::size_t maxBytes;
    std::string cut;
};

class LogLineCut : public testing::TestWithParam<CutCase> {};

// An overlong line of many quoted texts: whatever is cut off, no escape is
// split and no quote is left open for the next field to run into.
TEST_P(LogLineCut, CutsOnlyBetweenWholeUnitsAndClosesAnOpenQuote) {
    EXPECT_EQ(platform::cutLogLine(GetParam().line, GetParam().maxBytes), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineCut,
    testing::Values(CutCase{"FitsAsItIs", "ev a=\"x\"", 9, "ev a=\"x\""},
                    CutCase{"BareWord", "ev a=xxxxxxxx", 10, "ev a=xx..."},
                    CutCase{"InsideAText", "ev a=\"xxxxxxxx\"", 12, "ev a=\"xx\"..."},
                    CutCase{"BeforeAHexEscape", "ev a=\"x\\x0d\\x0a\"", 14, "ev a=\"x\"..."},
                    CutCase{"AfterAHexEscape", "ev a=\"x\\x0d\\x0a\"", 15, "ev a=\"x\\x0d\"..."},
                    CutCase{"BeforeAnEscapedQuote", "ev a=\"x\\\"yy\"", 11, "ev a=\"x\"..."},
                    CutCase{"OnAnOpeningQuote", "ev a=x b=\"yyyy\"", 13, "ev a=x b=..."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventLogTest, ALineOfLongTextsIsCutWithItsQuotesClosed) {
    PipeLog log;
    const std::string control(200, '\x01');  // four bytes each once escaped
    log->info(LogLine("long").text("a", control).text("b", control));
    const auto written = lines(log.finish());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_LE(written[0].size() + 1, EventLog::MaxLineBytes);
    EXPECT_TRUE(
        std::regex_search(written[0], std::regex(R"( long a="(\\x01){200}" b="(\\x01)+"\.\.\.$)")))
        << written[0];
}

struct LevelCase {
    LogLevel level;
    std::string expected;
};

class EventLogLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(EventLogLevel, WritesOnlyWhatTheLevelAsksFor) {
    PipeLog log(GetParam().level);
    log->info(LogLine("info"));
    log->error(LogLine("error"));
    std::string events;
    for (const std::string& line : lines(log.finish())) {
        events += line.substr(line.find(' ') + 1) + ";";
    }
    EXPECT_EQ(events, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, EventLogLevel,
                         testing::Values(LevelCase{LogLevel::All, "info;error;"},
                                         LevelCase{LogLevel::Errors, "error;"},
                                         LevelCase{LogLevel::Off, ""}));

// Nobody reads the output: writers go on at once, and the lines that found
// no room are counted and reported once the output moves again.
TEST(EventLogTest, AStalledOutputNeverHoldsAWriter) {
    Pipe pipe;
    ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
    auto log = std::make_unique<EventLog>();
    log->start(pipe.write.get());
    constexpr int Lines = 3 * static_cast<int>(EventLog::QueueLines);
    for (int i = 0; i < Lines; ++i) {
        log->info(LogLine("event").number("i", i));
    }
    // Still here: no write waited. Now the reader comes back.
    std::string text;
    std::thread reader([&] { text = drain(pipe.read.get()); });
    ASSERT_TRUE(log->flush(60s));
    const auto stats = log->stats();
    EXPECT_GT(stats.dropped, 0u);
    EXPECT_EQ(stats.written, static_cast<std::uint64_t>(Lines) - stats.dropped + 1)
        << "every line written or counted, and the count reported";
    log.reset();
    pipe.write.reset();
    reader.join();
    EXPECT_NE(text.find(" log-dropped lines=" + std::to_string(stats.dropped) + "\n"),
              std::string::npos);
}

// A storm's summary that finds the queue full is lost as a line, but the
// events it counted are not: the drop report says how many there were, the
// first one too, whose own line found no room.
TEST(EventLogTest, EventsCountedOnlyByADroppedSummaryAreReported) {
    Pipe pipe;
    ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
    auto log = std::make_unique<EventLog>();
    log->start(pipe.write.get());
    // The writer takes the queue whole and then waits on the full pipe; only
    // then does a queue filled again stay full.
    for (int i = 0; i < static_cast<int>(EventLog::QueueLines); ++i) {
        log->info(LogLine("event").number("i", i));
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int waiting = 0; waiting < 4096 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
        ::ioctl(pipe.read.get(), FIONREAD, &waiting);
    }
    for (int i = 0; i <= static_cast<int>(EventLog::QueueLines); ++i) {
        log->info(LogLine("event").number("i", i));
    }
    constexpr int Events = 50;
    for (int i = 0; i < Events; ++i) {
        log->writeLimited(Severity::Info, "busy", "10.0.0.9",
                          LogLine("busy").address("from", "10.0.0.9", 1));
    }
    // Nobody reads yet: the flush sums the storm up into a full queue.
    EXPECT_FALSE(log->flush(100ms));
    std::string text;
    std::thread reader([&] { text = drain(pipe.read.get()); });
    ASSERT_TRUE(log->flush(60s));
    log.reset();
    pipe.write.reset();
    reader.join();
    EXPECT_EQ(text.find("10.0.0.9"), std::string::npos) << "the queue had room after all";
    EXPECT_NE(text.find(" events=" + std::to_string(Events) + "\n"), std::string::npos);
}

// Per source, the events a storm's lines account for: each line written, and
// each summary's count (the source and the count are the summary's two
// groups, the source the event's one). Any other line is a failure. Written:
// the lines written one by one, when asked.
std::map<std::string, long> EventsPerSource(const std::vector<std::string>& logLines,
                                            const std::regex& summary, const std::regex& event,
                                            long* written = nullptr) {
    std::map<std::string, long> seen;
    for (const std::string& line : logLines) {
        std::smatch match;
        if (std::regex_match(line, match, summary)) {
            seen[match[1]] += std::stol(match[2]);
        } else if (std::regex_match(line, match, event)) {
            seen[match[1]] += 1;
            if (written != nullptr) {
                ++*written;
            }
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    return seen;
}

// A storm of one kind from one address: the first event stands, the rest are
// counted, and no event is lost from the sum.
TEST(EventLogTest, AStormIsSummarisedPerKindAndSource) {
    PipeLog log;
    constexpr int Events = 1000;
    for (int i = 0; i < Events; ++i) {
        log->writeLimited(
            Severity::Info, "busy", "10.0.0.1",
            LogLine("busy").address("from", "10.0.0.1", static_cast<std::uint16_t>(i)));
        log->writeLimited(
            Severity::Info, "busy", "10.0.0.2",
            LogLine("busy").address("from", "10.0.0.2", static_cast<std::uint16_t>(i)));
    }
    long written = 0;
    std::map<std::string, long> seen = EventsPerSource(
        lines(log.finish()), std::regex(R"(^\S+ busy from=(\S+) more=(\d+) seconds=1$)"),
        std::regex(R"(^\S+ busy from=(\S+):\d+$)"), &written);
    EXPECT_EQ(seen["10.0.0.1"], Events);
    EXPECT_EQ(seen["10.0.0.2"], Events);
    EXPECT_LT(written, 2 * Events) << "the storm was written line by line";
}

// With no allocation to be had (an address-space limit), every refusal of a
// storm is still accounted for: written, counted in its summary, or, when its
// line was too long to be built without memory, counted all the same. Only
// those lines asked for memory; the log was made before.
TEST(EventLogTest, EveryRefusalIsAccountedForWhenNoAllocationSucceeds) {
    PipeLog log;
    constexpr int Events = 500;
    constexpr std::string_view Kind = "busy reason=memory";
    const std::string control(LogLine::MaxTextBytes, '\x01');  // four bytes each once escaped
    const char* const Sources[] = {"10.0.0.1", "2001:db8::7"};
    const char* const Unbuilt = "10.0.0.3";
    int countedOnly = 0;
    long refused = 0;
    bool flushed = false;
    {
        const testing_support::AllocationFailure failing;
        for (int i = 0; i < Events; ++i) {
            const auto port = static_cast<std::uint16_t>(1000 + i);
            for (const char* source : Sources) {
                log->writeLimited(
                    Severity::Info, Kind, source,
                    LogLine("busy").address("from", source, port).word("reason", "memory"));
            }
            try {
                LogLine line("busy");
                line.address("from", Unbuilt, port).word("reason", "memory").text("error", control);
                log->writeLimited(Severity::Info, Kind, Unbuilt, line);
            } catch (const std::bad_alloc&) {
                log->countLimited(Severity::Info, Kind, Unbuilt);
                ++countedOnly;
            }
        }
        flushed = log->flush(30s);
        refused = failing.refused();
    }
    EXPECT_TRUE(flushed);
    EXPECT_EQ(countedOnly, Events);
    EXPECT_EQ(refused, Events) << "something besides the long lines asked for memory";

    std::map<std::string, long> seen =
        EventsPerSource(lines(log.finish()),
                        std::regex(R"(^\S+ busy reason=memory from=(\S+) more=(\d+) seconds=1$)"),
                        std::regex(R"(^\S+ busy from=\[?([^\]\s]+?)\]?:\d+ reason=memory$)"));
    for (const char* source : {Sources[0], Sources[1], Unbuilt}) {
        EXPECT_EQ(seen[source], Events) << source;
    }
}

}  // namespace
