#pragma once

#include <chrono>
#include <regex>
#include <string>

#include "Callers.h"

namespace testing_support {

// Reads until what has come so far is `complete` (or the stream ends or the
// time runs out); returns all of it.
template <typename Complete>
inline std::string readUntil(int fd, Complete complete, int timeoutMs = 15000) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!complete(received)) {
        const int left = platform::pollTimeoutUntil(deadline);
        const std::string more = left > 0 ? readExactly(fd, 1, left) : std::string();
        if (more.empty()) {
            break;
        }
        received += more;
    }
    return received;
}

inline std::string readUntilMatch(int fd, const std::regex& pattern) {
    return readUntil(fd, [&](const std::string& text) { return std::regex_search(text, pattern); });
}

inline std::string readUntilText(int fd, const std::string& wanted) {
    return readUntil(
        fd, [&](const std::string& text) { return text.find(wanted) != std::string::npos; });
}

}  // namespace testing_support
