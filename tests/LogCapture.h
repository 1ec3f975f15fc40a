#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "platform/EventLog.h"

namespace testing_support {

// The process's event log, written to a file of this test program's own. The
// log starts once per process, so every test reads what came after its mark.
class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture* capture = new LogCapture;  // the log's writer outlives main
        return *capture;
    }

    // Where what follows begins.
    std::size_t mark() { return text().size(); }

    // Everything written from the mark on, after a flush.
    std::string since(std::size_t from) {
        const std::string all = text();
        return from < all.size() ? all.substr(from) : std::string();
    }

    // Waits until what follows the mark matches, and returns it (or what there is).
    std::string waitFor(std::size_t from, const std::string& pattern,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::regex wanted(pattern);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string seen;
        do {
            seen = since(from);
            if (std::regex_search(seen, wanted)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return seen;
    }

    // Whether a line holding `text` follows the mark, within the time.
    bool waitForText(std::size_t from, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (since(from).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    LogCapture()
        : path_(std::filesystem::temp_directory_path() /
                ("vorntelsrv-log-" + std::to_string(::getpid()) + ".txt")) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::unlink(path_.c_str());  // kept open by the log and by reader_ alone
        reader_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        platform::EventLog::instance().start(fd);
    }

    std::string text() {
        platform::EventLog::instance().flush(std::chrono::seconds(5));
        std::string all;
        char buffer[65536];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(reader_, buffer, sizeof buffer, at);
            if (got <= 0) {
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
    }

    std::filesystem::path path_;
    int reader_ = -1;
};

}  // namespace testing_support
