#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace demobbs {

// The wall every node shares: a text file with one message per line. Writers
// append under an exclusive lock and readers read under a shared one, so
// callers on different nodes never see half a message.
class MessageWall {
public:
    explicit MessageWall(std::filesystem::path file) : file_(std::move(file)) {}

    // Appends one message; control characters become spaces, so one message
    // is always one line. Throws std::system_error.
    void post(std::string_view message) const;
    // The newest `count` messages, oldest first; none while nobody has posted.
    std::vector<std::string> latest(std::size_t count) const;

private:
    std::filesystem::path file_;
};

// "2024-05-14 12:35  node 3: text", in local time.
std::string wallEntry(int node, std::string_view text, std::time_t when);

}  // namespace demobbs
