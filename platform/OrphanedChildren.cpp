/*
 * Tags this process's environment with its pid, start time and installation, and finds and kills
 * processes that carry such a tag after their server is gone. markIn parses from /proc/PID/environ
 * what markChildrenAsOurs wrote, so both must agree on the format. endOrphans takes a pidfd on
 * each listed process before reading about it, filters by mark, program and the server's start
 * time, then signals. The helpers answer a failed /proc read with an empty result, so a process
 * that vanishes midway does not abort the scan.
 */
#include "platform/OrphanedChildren.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// An environment is at most a few hundred KiB; a larger file is cut here.
constexpr std::size_t MaxProcFileBytes = 1 << 20;

std::string procPath(pid_t pid, const char* file) {
    return "/proc/" + std::to_string(pid) + "/" + file;
}

// Reads until end of file, because files in /proc report no useful size beforehand. A read error
// discards what was gathered, so a partial text is never taken for a whole one.
std::optional<std::string> readProcFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    while (content.size() < MaxProcFileBytes) {
        const ssize_t got = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// The whole text must be a number in range: "12a", an empty text and an overflow all give nullopt.
// A minus sign passes for signed types, so markIn checks the pid's sign itself.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Field `number` (counted from 1, as proc(5) does; 3 and above) of /proc/PID/stat.
std::optional<std::string> statField(pid_t pid, int number) {
    // The command name in field 2 may itself hold spaces and parentheses, so counting starts after
    // the last ')'. In "42 (a) b) S 1 42", close + 2 lands on "S", field 3, and two more spaces
    // lead to field 5, "42".
    const std::optional<std::string> stat = readProcFile(procPath(pid, "stat"));
    const std::size_t close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::size_t from = close + 2;
    for (int field = 3; field < number && from < stat->size(); ++field) {
        from = stat->find(' ', from);
        from = from == std::string::npos ? stat->size() : from + 1;
    }
    if (from >= stat->size()) {
        return std::nullopt;
    }
    return stat->substr(from, stat->find(' ', from) - from);
}

// A process's start in clock ticks since boot: with its pid, it names one
// process for as long as the machine runs.
std::string startTime(pid_t pid) {
    return statField(pid, 22).value_or("");
}

struct Mark {
    pid_t server;
    std::string started;
    std::string installation;
};

// Takes the first entry with the prefix and gives up if it is malformed. "4711.98765:/etc/a.b"
// splits at the first dot and first colon into server 4711, start "98765" and installation
// "/etc/a.b", so the installation may hold dots and colons of its own.
std::optional<Mark> markIn(std::string_view environment) {
    const std::string prefix = std::string(ServerMarkVariable) + "=";
    for (std::size_t at = 0; at < environment.size();) {
        const std::size_t end = std::min(environment.find('\0', at), environment.size());
        const std::string_view entry = environment.substr(at, end - at);
        at = end + 1;
        if (entry.substr(0, prefix.size()) != prefix) {
            continue;
        }
        const std::string_view value = entry.substr(prefix.size());
        const std::size_t dot = value.find('.');
        const std::size_t colon = value.find(':');
        if (dot == std::string_view::npos || colon == std::string_view::npos || colon < dot) {
            return std::nullopt;
        }
        const std::optional<pid_t> server = parseNumber<pid_t>(value.substr(0, dot));
        if (!server || *server <= 0) {
            return std::nullopt;
        }
        return Mark{*server, std::string(value.substr(dot + 1, colon - dot - 1)),
                    std::string(value.substr(colon + 1))};
    }
    return std::nullopt;
}

std::string ownProgram() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// readlink adds no terminating zero, hence the explicit length. Requiring a positive length keeps
// a failed readlink from matching an empty program name.
bool runsProgram(pid_t pid, const std::string& program) {
    char path[4096];
    const ssize_t length = ::readlink(procPath(pid, "exe").c_str(), path, sizeof path);
    return length > 0 && std::string_view(path, static_cast<std::size_t>(length)) == program;
}

std::vector<pid_t> processes() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(proc)) {
        // Names such as "self" or "net" do not parse, which leaves the process directories.
        if (const std::optional<pid_t> pid = parseNumber<pid_t>(entry->d_name)) {
            found.push_back(*pid);
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

void markChildrenAsOurs(const std::string& installation) {
    const pid_t self = ::getpid();
    const std::string mark = std::to_string(self) + "." + startTime(self) + ":" + installation;
    // The 1 overwrites a mark inherited from another server, so that children name this process as
    // theirs.
    if (::setenv(ServerMarkVariable, mark.c_str(), 1) != 0) {
        throwSystemError("setenv");
    }
}

std::vector<Orphan> endOrphans(const std::string& installation) {
    std::vector<Orphan> orphans;
    const pid_t self = ::getpid();
    const std::string program = ownProgram();
    for (const pid_t pid : processes()) {
        if (pid == self) {
            continue;
        }
        // Held from here on: should the process end meanwhile, its number
        // may pass on, but a signal through the pidfd reaches nobody else.
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd.valid()) {
            continue;
        }
        const std::optional<std::string> environment = readProcFile(procPath(pid, "environ"));
        const std::optional<Mark> mark = environment ? markIn(*environment) : std::nullopt;
        if (!mark || mark->installation != installation || runsProgram(pid, program)) {
            continue;
        }
        // A server that is gone yields an empty start time, and a reused pid yields a different
        // one, so neither equals a recorded start. The test for an empty record keeps two failed
        // reads from counting as a match.
        if (!mark->started.empty() && startTime(mark->server) == mark->started) {
            continue;  // its server still runs
        }
        Orphan orphan;
        orphan.pid = pid;
        orphan.server = mark->server;
        const std::optional<std::string> comm = readProcFile(procPath(pid, "comm"));
        orphan.program = comm ? comm->substr(0, comm->find('\n')) : std::string();
        // A BBS leads its group: what it started there goes with it, marked or
        // not. The group's number is its own while it lives, which the signal
        // through the pidfd right before shows.
        const bool leader = statField(pid, 5) == std::to_string(pid);
        if (leader && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0) {
            ::kill(-pid, SIGKILL);
        }
        // ESRCH means the process has already ended and been reaped, perhaps through the group
        // kill above, which counts as success. Other errors are recorded and the scan goes on.
        if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 &&
            errno != ESRCH) {
            orphan.error = errno;
        }
        orphans.push_back(std::move(orphan));
    }
    return orphans;
}

}  // namespace platform
