#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Callers.h"
#include "platform/EventLog.h"

namespace testing_support {

// The process's event log, written into a pipe that a thread of its own reads
// for the rest of the process; tests wait for the lines they expect. Started
// by the first use, once per process (the log starts only once).
class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture& capture = *new LogCapture;
        return capture;
    }

    std::string text() const {
        std::lock_guard hold(lock_);
        return text_;
    }

    // Whether a line holding `needle` has been logged, within the time.
    bool waitFor(std::string_view needle,
                 std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        return waitUntil([&] { return text().find(needle) != std::string::npos; }, within);
    }

private:
    LogCapture() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        platform::EventLog::instance().start(ends[1]);
        std::thread([this, readEnd = ends[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(readEnd, buffer, sizeof buffer);
                if (got <= 0) {
                    return;
                }
                std::lock_guard hold(lock_);
                text_.append(buffer, static_cast<std::size_t>(got));
            }
        }).detach();
    }

    mutable std::mutex lock_;
    std::string text_;
};

// "127.0.0.1:PORT" of a connected socket's own end, as the server logs its peer.
inline std::string localAddressOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace testing_support
