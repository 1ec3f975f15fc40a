/*
 * Keeps the nodes online as one small text file each in a shared directory, with the node number
 * in the file name. enter() puts a node's file in place, leave() removes it, and list() reads them
 * all back and passes over entries whose process no longer runs. An entry is matched to its
 * process by pid and start time together, because a pid may be given to another process after a
 * node died without leave().
 */
#include "examples/demo-bbs/WhoIsOnline.h"

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>

namespace demobbs {
namespace {

constexpr std::string_view kPrefix = "node-";

// The whole rest of the name must be a positive number: "node-3" gives 3, while "node-3x",
// "node-0" and a temporary such as ".node-3.812.tmp" give nothing.
std::optional<int> nodeOfFileName(std::string_view name) {
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    int node = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), node);
    if (error != std::errc() || end != name.data() + name.size() || node <= 0) {
        return std::nullopt;
    }
    return node;
}

// Values must hold no newline, since parse() takes one key per line.
std::string serialise(const OnlineNode& node) {
    return "pid " + std::to_string(node.pid) + "\nstarted " + node.started + "\naddress " +
           node.address + "\nsince " + node.since + "\n";
}

// Unknown keys are skipped and missing ones stay empty, but without a positive pid there is no
// entry.
std::optional<OnlineNode> parse(int number, std::istream& in) {
    OnlineNode node;
    node.node = number;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "pid") {
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), node.pid);
            if (error != std::errc() || end != value.data() + value.size()) {
                return std::nullopt;
            }
        } else if (key == "started") {
            node.started = value;
        } else if (key == "address") {
            node.address = value;
        } else if (key == "since") {
            node.since = value;
        }
    }
    if (node.pid <= 0) {
        return std::nullopt;
    }
    return node;
}

bool isRunning(const OnlineNode& node) {
    const auto started = processStartTime(node.pid);
    // An entry without a recorded start time is judged by its pid alone.
    return started && (node.started.empty() || *started == node.started);
}

// Nothing means the file could not be read; an empty file gives an empty string. It reads to the
// end instead of asking for the size, which /proc reports as 0.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got =
            platform::retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written =
            platform::retryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
        if (written < 0) {
            platform::throwSystemError("write");
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::optional<std::string> processStartTime(pid_t pid) {
    const auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return std::nullopt;
    }
    // The command name in parentheses may hold spaces; the fields after it do not.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text->substr(close + 1));
    std::string state;
    fields >> state;
    // A zombie has exited and only waits for its parent, so it counts as gone.
    if (state == "Z" || state == "X") {
        return std::nullopt;
    }
    std::string field;
    // The number of the field read last. In "812 (demo bbs) S 1 ..." the state S is field 3, so 19
    // more reads reach field 22; a shorter line leaves the index below 22 and gives nothing.
    int index = 3;
    while (index < 22 && fields >> field) {  // the start time is field 22
        ++index;
    }
    if (index != 22) {
        return std::nullopt;
    }
    return field;
}

OnlineNode OnlineNode::ofThisProcess(int node, std::string address, std::string since) {
    const pid_t pid = ::getpid();
    // If the start time cannot be read it is stored empty, which isRunning() accepts.
    return {node, pid, processStartTime(pid).value_or(""), std::move(address), std::move(since)};
}

std::filesystem::path WhoIsOnline::fileOf(int node) const {
    return directory_ / (std::string(kPrefix) + std::to_string(node));
}

void WhoIsOnline::enter(const OnlineNode& node) const {
    std::filesystem::create_directories(directory_);
    const std::filesystem::path target = fileOf(node.node);
    // The leading dot hides the unfinished file from list(), and the pid keeps two processes
    // entering the same node apart. It lies in the same directory because rename cannot cross file
    // systems.
    const std::filesystem::path temporary =
        directory_ / ("." + target.filename().string() + "." + std::to_string(node.pid) + ".tmp");
    {
        platform::UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) {
            platform::throwSystemError("open");
        }
        try {
            writeAll(fd.get(), serialise(node));
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    }
    // The rename swaps the file in as a whole, so a reader finds the old entry or the new one,
    // never half. It also replaces what a killed node left under this number.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        platform::throwSystemError("rename", error);
    }
}

// The result of unlink is ignored, so leaving without an entry does no harm.
void WhoIsOnline::leave(int node) const noexcept {
    ::unlink(fileOf(node).c_str());
}

std::vector<OnlineNode> WhoIsOnline::list() const {
    std::vector<OnlineNode> nodes;
    std::error_code error;
    // With `error` passed, a directory that does not exist yet gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        const auto number = nodeOfFileName(entry.path().filename().string());
        if (!number) {
            continue;
        }
        const auto text = readSmallFile(entry.path());
        if (!text) {
            continue;  // it ended while we looked
        }
        std::istringstream in(*text);
        auto node = parse(*number, in);
        // Stale entries are left out but their files stay, until enter() or leave() for that node.
        if (node && isRunning(*node)) {
            nodes.push_back(std::move(*node));
        }
    }
    // Directories are read in no particular order.
    std::sort(nodes.begin(), nodes.end(),
              [](const OnlineNode& a, const OnlineNode& b) { return a.node < b.node; });
    return nodes;
}

}  // namespace demobbs
