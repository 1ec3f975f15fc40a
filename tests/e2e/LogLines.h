#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Callers.h"
#include "e2e/ServerProcess.h"

namespace testing_support {

// One line of the event log off a terminal or file: an ISO 8601 UTC time,
// then a lower-case event name and its fields, each a bare word or a quoted
// text (with escapes, and "..." after it when cut).
inline const std::regex& logLineForm() {
    static const std::regex form(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"
        R"(([a-z]+(-[a-z]+)*( [a-z-]+=("([^"\\]|\\.)*"(\.\.\.)?|[^ "]*))*)$)");
    return form;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        lines.push_back(text.substr(begin, end - begin));
        begin = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The log's events in the order written, without their times; lines of any
// other form are left out.
inline std::vector<std::string> logEvents(const std::string& text) {
    std::vector<std::string> events;
    for (const std::string& line : splitLines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, logLineForm())) {
            events.push_back(match[1]);
        }
    }
    return events;
}

// The first event that matches, once the server has written it; nothing if
// it has not within the time.
inline std::optional<std::string> waitForEvent(
    const ServerProcess& server, const std::regex& pattern,
    std::chrono::milliseconds within = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        for (const std::string& event : logEvents(server.standardError())) {
            if (std::regex_search(event, pattern)) {
                return event;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// The server's whole log once it holds a match anywhere in its text (so a
// pattern may end with the line's \n); the log as it stands when it does not
// within the time.
inline std::string waitForLog(const ServerProcess& server, const std::regex& pattern,
                              std::chrono::milliseconds within = std::chrono::seconds(15)) {
    std::string log;
    waitUntil(
        [&] {
            log = server.standardError();
            return std::regex_search(log, pattern);
        },
        within);
    return log;
}

}  // namespace testing_support
