#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace demobbs {

// One node in use, as its own process recorded it.
struct OnlineNode {
    int node = 0;
    pid_t pid = 0;
    std::string started;  // the process's start time, so a reused pid is not taken for it
    std::string address;
    std::string since;

    static OnlineNode ofThisProcess(int node, std::string address, std::string since);
};

// Who is online: one small file per node in use, in a directory every node
// shares. A node writes its file whole under a temporary name and renames it,
// so a reader never sees half of one; it removes the file when it ends. A node
// killed outright leaves its file behind, so a file only counts while the
// process it names is still running.
class WhoIsOnline {
public:
    explicit WhoIsOnline(std::filesystem::path directory) : directory_(std::move(directory)) {}

    // Throws std::system_error or std::filesystem::filesystem_error.
    void enter(const OnlineNode& node) const;
    void leave(int node) const noexcept;
    // The nodes whose processes are alive, by node number.
    std::vector<OnlineNode> list() const;

    std::filesystem::path fileOf(int node) const;

private:
    std::filesystem::path directory_;
};

// The start time of process `pid` as the kernel counts it, or nothing when the
// process is gone (a zombie counts as gone).
std::optional<std::string> processStartTime(pid_t pid);

}  // namespace demobbs
